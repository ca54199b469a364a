set(REDUCE_TRIPLET mips64el-linux-gnuabi64)
set(REDUCE_PROCESSOR mips64el)
set(REDUCE_LOADER lib64/ld.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
