// shieldlaunch.exe: the dialog's user actions are read from standard input.
#include "shieldlaunch.h"

#include <iostream>

int main(int argc, char** argv) {
    try {
        korvel::dialog::ScriptEvents events(std::cin);
        korvel::launchers::CstarterApp app(events);
        app.InitInstance(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "shieldlaunch: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
