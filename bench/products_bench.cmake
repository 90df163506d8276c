# The product benchmark: mtimes and the Gram product through the builtin
# table against the raw BLAS calls.
korvel_bench(products_bench products_bench.cpp)
