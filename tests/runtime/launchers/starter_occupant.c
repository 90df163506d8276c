/* A program whose image lies at 0x60000000, inside the minimum shield range,
   so a reservation there must fail. */
#include <stdio.h>

int main(void) {
    puts("occupant ran");
    return 0;
}
