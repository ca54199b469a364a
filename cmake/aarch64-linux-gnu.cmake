set(REDUCE_TRIPLET aarch64-linux-gnu)
set(REDUCE_PROCESSOR aarch64)
set(REDUCE_LOADER lib/ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
