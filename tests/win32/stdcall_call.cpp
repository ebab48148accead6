// CallStdcall (stdcall_call.h), written in assembly so that nothing the
// compiler does around a call can hide a callee that leaves the stack
// pointer elsewhere.
#include "stdcall_call.h"

// cdecl: function at 8(%ebp), args at 12, count at 16, stackDelta at 20.
// EDI (callee-saved under every Windows convention) keeps the stack
// pointer from before the pushes across the call.
asm(R"(
  .text
  .globl _CallStdcall
  .def _CallStdcall; .scl 2; .type 32; .endef
_CallStdcall:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  pushl %edi
  pushl %ebx
  movl 16(%ebp), %ecx
  movl 12(%ebp), %esi
  movl %esp, %edi
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  call *8(%ebp)
  movl %esp, %ecx
  subl %edi, %ecx
  movl 20(%ebp), %edx
  movl %ecx, (%edx)
  movl %edi, %esp
  popl %ebx
  popl %edi
  popl %esi
  popl %ebp
  ret
)");
