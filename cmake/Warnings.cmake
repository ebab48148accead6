# Warnings for the project's own code only: targets link secmodule_warnings
# privately, so third-party headers and consumers are not affected.
add_library(secmodule_warnings INTERFACE)
target_compile_options(secmodule_warnings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wformat=2 -Wimplicit-fallthrough)
