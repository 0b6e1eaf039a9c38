# PLXM_SANITIZE: the sanitizers every target of the tree is built with
# ("address,undefined" or "thread"); empty for none. Included by the main
# build and by the USB rig's integration suite, so both match.
set(PLXM_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(PLXM_SANITIZE)
  string(REPLACE "," ";" _plxm_sanitizers "${PLXM_SANITIZE}")
  foreach(_plxm_sanitizer IN LISTS _plxm_sanitizers)
    add_compile_options(-fsanitize=${_plxm_sanitizer})
    add_link_options(-fsanitize=${_plxm_sanitizer})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
