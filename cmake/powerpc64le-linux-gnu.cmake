set(REDUCE_TRIPLET powerpc64le-linux-gnu)
set(REDUCE_PROCESSOR ppc64le)
set(REDUCE_LOADER lib/ld64.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
