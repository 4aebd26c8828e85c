# One LAPACK, BLAS and SLICOT for every machine: the reference archives that
# Debian's liblapack-dev, libblas-dev and libslicot-dev ship, linked in. The
# shared libblas.so.3 and liblapack.so.3 are whatever the machine's
# alternatives point at (often a tuned, threaded build whose results differ in
# the last bits and which starts threads when it loads); these archives are the
# same code everywhere, with no dispatch on the CPU.
#
# libblas.a and liblapack.a in the library folder are alternatives too, so the
# reference folders are named outright. Only the Fortran runtime stays shared.
#
# Target: blocksim::fixed_lapack. A target linking it gets the archives with
# their symbols kept local (--exclude-libs), so a shared module loaded into a
# process that also has another BLAS still calls this copy, and exports none.
set(_blocksim_arch_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

find_file(BLOCKSIM_REFERENCE_LAPACK NAMES liblapack_pic.a liblapack.a
          PATHS ${_blocksim_arch_lib} ${_blocksim_arch_lib}/lapack NO_DEFAULT_PATH
          DOC "The reference LAPACK archive (liblapack-dev), not the alternative")
find_file(BLOCKSIM_REFERENCE_BLAS NAMES libblas.a PATHS ${_blocksim_arch_lib}/blas NO_DEFAULT_PATH
          DOC "The reference BLAS archive (libblas-dev), not the alternative")
find_file(BLOCKSIM_SLICOT_ARCHIVE NAMES libslicot.a PATHS ${_blocksim_arch_lib} NO_DEFAULT_PATH
          DOC "The SLICOT archive (libslicot-dev)")
foreach(_archive BLOCKSIM_REFERENCE_LAPACK BLOCKSIM_REFERENCE_BLAS BLOCKSIM_SLICOT_ARCHIVE)
  if(NOT ${_archive})
    message(FATAL_ERROR "${_archive} not found: install the Debian packages liblapack-dev libblas-dev libslicot-dev")
  endif()
endforeach()
# liblapack_pic.a sits in the library folder itself, where an alternative never does.
get_filename_component(_blocksim_lapack_real ${BLOCKSIM_REFERENCE_LAPACK} REALPATH)
get_filename_component(_blocksim_blas_real ${BLOCKSIM_REFERENCE_BLAS} REALPATH)
if(NOT _blocksim_lapack_real MATCHES "(/lapack/liblapack\\.a|/liblapack_pic\\.a)$" OR
   NOT _blocksim_blas_real MATCHES "/blas/libblas\\.a$")
  message(FATAL_ERROR "LAPACK ${_blocksim_lapack_real} or BLAS ${_blocksim_blas_real} is not the reference archive")
endif()

find_library(BLOCKSIM_GFORTRAN_LIBRARY NAMES libgfortran.so.5 gfortran PATHS ${_blocksim_arch_lib})
if(NOT BLOCKSIM_GFORTRAN_LIBRARY)
  message(FATAL_ERROR "libgfortran not found: install the Debian package libgfortran5")
endif()

add_library(blocksim_fixed_lapack INTERFACE)
add_library(blocksim::fixed_lapack ALIAS blocksim_fixed_lapack)
get_filename_component(_blocksim_lapack_name ${BLOCKSIM_REFERENCE_LAPACK} NAME)
# SLICOT calls LAPACK and BLAS, LAPACK calls BLAS: archives in that order.
target_link_libraries(blocksim_fixed_lapack INTERFACE
  ${BLOCKSIM_SLICOT_ARCHIVE} ${BLOCKSIM_REFERENCE_LAPACK} ${BLOCKSIM_REFERENCE_BLAS} ${BLOCKSIM_GFORTRAN_LIBRARY} m)
target_link_options(blocksim_fixed_lapack INTERFACE
  "LINKER:--exclude-libs,libslicot.a:${_blocksim_lapack_name}:libblas.a")
