set(REDUCE_TRIPLET s390x-linux-gnu)
set(REDUCE_PROCESSOR s390x)
set(REDUCE_LOADER lib/ld64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
