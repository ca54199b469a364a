set(REDUCE_TRIPLET arm-linux-gnueabihf)
set(REDUCE_PROCESSOR armv7l)
set(REDUCE_LOADER lib/ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
