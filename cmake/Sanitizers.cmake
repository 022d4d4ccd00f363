# Sanitizer flags apply to everything built in the tree so that the library and
# its tests are instrumented alike.
if(QUOREL_SANITIZE)
  add_compile_options(-fsanitize=${QUOREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUOREL_SANITIZE})
endif()
