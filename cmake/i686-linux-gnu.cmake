set(REDUCE_TRIPLET i686-linux-gnu)
set(REDUCE_PROCESSOR i686)
set(REDUCE_LOADER lib/ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
