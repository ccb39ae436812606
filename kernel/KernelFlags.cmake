# Flags of the C++ objects linked into velmorant.ko, on top of the core's own (no exceptions, no
# RTTI, no thread-safe statics): the kernel's code model, no red zone (interrupts use the stack
# below the pointer), no PIC, no stack protector or unwind tables (the kernel has neither
# runtime), and the kernel's 8-byte stack alignment, so that functions realign before an
# aligned vector store. Not -ffreestanding: it turns off the builtins, and sqrt and fabs would
# become calls that the kernel cannot resolve. The indirect-branch and return thunks and the
# straight-line-speculation guard match a kernel built with retpolines, return thunks and SLS
# hardening; the kernel exports the thunks.
set(VELMORANT_KERNEL_CXX_FLAGS
  -O2
  -mcmodel=kernel -mno-red-zone -fno-pic -fno-pie -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-common -fno-math-errno
  -mincoming-stack-boundary=3
  -mindirect-branch=thunk-extern -mindirect-branch-register -mfunction-return=thunk-extern
  -mharden-sls=all
  -fno-jump-tables)
