// Calls a function with the standard Windows calling convention for
// exported APIs and measures what it does to the stack pointer.
#pragma once

#include <cstdint>

extern "C" {

// Pushes `count` 32-bit arguments (args[0] last, so it is on top), calls
// `function`, and stores in *stackDelta how far the stack pointer after the
// call stands from where it stood before the arguments were pushed: 0 for
// a function that removed exactly its arguments, -4 * count for one that
// left them to the caller. The stack is put right in any case. Returns
// EAX; a function returning a 16-bit value leaves it in the low half.
std::uint32_t CallStdcall(const void* function, const std::uint32_t* args, std::uint32_t count,
                          std::int32_t* stackDelta);
}
