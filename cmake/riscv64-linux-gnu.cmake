set(REDUCE_TRIPLET riscv64-linux-gnu)
set(REDUCE_PROCESSOR riscv64)
set(REDUCE_LOADER lib/ld-linux-riscv64-lp64d.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
