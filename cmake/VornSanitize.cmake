# Sanitizer builds (scripts/sanitize): VORN_SANITIZE names the sanitizers,
# e.g. "address;undefined" or "thread".
set(VORN_SANITIZE "" CACHE STRING "Sanitizers to build with: address;undefined, or thread")
if(VORN_SANITIZE)
  if(VORN_STATIC_DEPS)
    message(FATAL_ERROR "VORN_SANITIZE needs -DVORN_STATIC_DEPS=OFF: the sanitizer runtimes need libstdc++ and the libraries linked dynamically")
  endif()
  list(JOIN VORN_SANITIZE "," vorn_sanitizers)
  # Any report fails the test that caused it, rather than scrolling past.
  add_compile_options(-fsanitize=${vorn_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${vorn_sanitizers})
  # UBSan's vptr check reads memory through a pipe: with the descriptor table
  # full, as tests of that case make it, the pipe fails and every new dynamic
  # type is reported as an invalid object.
  if("undefined" IN_LIST VORN_SANITIZE)
    add_compile_options(-fno-sanitize=vptr)
  endif()
  # Asio recycles coroutine frames and small handler blocks; a freed frame
  # reused at once would hide a use-after-free from the sanitizers.
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
endif()
