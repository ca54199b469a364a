set(REDUCE_TRIPLET mipsel-linux-gnu)
set(REDUCE_PROCESSOR mipsel)
set(REDUCE_LOADER lib/ld.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
