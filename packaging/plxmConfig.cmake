# find_package(plxm) gives the imported target plxm::plxm: the shared library
# libplxm with the include directory of plxm.h.
include("${CMAKE_CURRENT_LIST_DIR}/plxmTargets.cmake")
