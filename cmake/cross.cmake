# A build for another architecture with Debian's cross compiler for it (g++-TRIPLET), whose
# programs run here: natively where the processor can (i386 on x86-64), otherwise under
# qemu-user (qemu-user-static and binfmt-support). Included by cmake/TRIPLET.cmake, which
# sets REDUCE_TRIPLET, REDUCE_PROCESSOR and REDUCE_LOADER (the dynamic loader, from
# /usr/TRIPLET).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${REDUCE_PROCESSOR})
set(CMAKE_C_COMPILER ${REDUCE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${REDUCE_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${REDUCE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs load the cross toolchain's own libraries, where its packages put them, so
# they run here without the architecture's libraries installed; an RPATH rather than a
# RUNPATH, which the libraries' own dependencies (the sanitizers' on libstdc++) use too. Per
# configuration, so that a preset's own CMAKE_EXE_LINKER_FLAGS (the sanitizers') keeps them.
set(_libs /usr/${REDUCE_TRIPLET}/lib)
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_EXE_LINKER_FLAGS_${config}_INIT
      "-Wl,--dynamic-linker=/usr/${REDUCE_TRIPLET}/${REDUCE_LOADER} -Wl,-rpath,${_libs} -Wl,--disable-new-dtags")
endforeach()
