// The library's entry point on Windows.
//
// It runs under the loader lock, after the C runtime's start code has run
// the static constructors (the algorithm table). It takes no lock, starts
// or joins no thread and loads nothing: it reports success for every
// attach and detach and does nothing else. Threads the library starts keep
// it loaded themselves while they run (see Thread in kernel_objects.cpp).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
