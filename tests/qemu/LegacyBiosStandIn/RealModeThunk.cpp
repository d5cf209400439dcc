// The long-mode to real-mode thunk. The code below is assembled into the image and
// copied to CodeBase before use; every absolute address in it is computed as
// (label - rmt_start + CodeBase), and the block lies in the first 64 KiB, so its
// real-mode part runs with CS = 0 and reaches its data with plain 16-bit offsets.
//
// The road there, as the processor requires it:
//   64-bit mode -> far return into a 32-bit code segment (compatibility mode)
//   -> clear CR0.PG (IA-32e mode ends, EFER.LMA clears), clear EFER.LME
//   -> load the data segments with a 16-bit descriptor of 4 GiB limit (the limits
//      stay cached after the switch: big real mode)
//   -> far jump into a 16-bit code segment of 64 KiB limit -> clear CR0.PE
//   -> far jump to segment 0: real mode.
// And back:
//   real mode -> load the thunk's GDT, set CR0.PE -> far jump into the 32-bit code
//   segment -> CR3 = the temporary identity map, EFER.LME = 1, CR0 = the caller's
//   (paging on: IA-32e mode in compatibility mode) -> far jump into the 64-bit code
//   segment -> CR3, GDT, IDT, selectors and FS/GS bases of the caller -> far return
//   into the caller's code segment.
#include "RealModeThunk.h"

asm(R"ASM(
  .set rmt_code, 0x8000
  .set rmt_data, 0xC000
  .set rmt_fxsave, 0xC400
  .set rmt_stack, 0xFFF0
  .set rmt_pml4, 0x9000
  .set rmt_thunk_gdtr, rmt_data + 0x00
  .set rmt_saved_gdtr, rmt_data + 0x10
  .set rmt_saved_idtr, rmt_data + 0x20
  .set rmt_real_idtr, rmt_data + 0x30
  .set rmt_saved_cr0, rmt_data + 0x40
  .set rmt_saved_cr3, rmt_data + 0x48
  .set rmt_saved_cr4, rmt_data + 0x50
  .set rmt_saved_efer, rmt_data + 0x58
  .set rmt_saved_fsbase, rmt_data + 0x60
  .set rmt_saved_gsbase, rmt_data + 0x68
  .set rmt_saved_rsp, rmt_data + 0x70
  .set rmt_saved_cs, rmt_data + 0x78
  .set rmt_saved_ds, rmt_data + 0x7A
  .set rmt_saved_es, rmt_data + 0x7C
  .set rmt_saved_fs, rmt_data + 0x7E
  .set rmt_saved_gs, rmt_data + 0x80
  .set rmt_saved_ss, rmt_data + 0x82
  .set rmt_target, rmt_data + 0x84
  .set rmt_kind, rmt_data + 0x88
  .set rmt_fault_vector, rmt_data + 0x89
  .set rmt_fault_ip, rmt_data + 0x8A
  .set rmt_fault_cs, rmt_data + 0x8C
  .set rmt_block_moves, rmt_data + 0x8E
  .set rmt_regs, rmt_data + 0xC0
  .set rmt_other_int15, rmt_data + 0xF0
  .set rmt_stray, rmt_data + 0xF2
  .set rmt_eax, rmt_regs + 0
  .set rmt_ebx, rmt_regs + 4
  .set rmt_ecx, rmt_regs + 8
  .set rmt_edx, rmt_regs + 12
  .set rmt_esi, rmt_regs + 16
  .set rmt_edi, rmt_regs + 20
  .set rmt_eflags, rmt_regs + 24
  .set rmt_es, rmt_regs + 28
  .set rmt_ds, rmt_regs + 34
  .set rmt_fs, rmt_regs + 36
  .set rmt_gs, rmt_regs + 38
  .set rmt_ebp, rmt_regs + 40
  .set rmt_sel_code32, 0x08
  .set rmt_sel_data32, 0x10
  .set rmt_sel_code16, 0x18
  .set rmt_sel_data16, 0x20
  .set rmt_sel_code64, 0x28
  .set rmt_msr_efer, 0xC0000080
  .set rmt_msr_fsbase, 0xC0000100
  .set rmt_msr_gsbase, 0xC0000101

  .text
  .p2align 4
  .globl rmt_start
rmt_start:

# ---- 64-bit entry: void (*)(void), Microsoft calling convention --------------------
  .code64
  .globl rmt_enter64
rmt_enter64:
  pushq %rbx
  pushq %rbp
  pushq %rsi
  pushq %rdi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushfq
  cli
  fxsave64 rmt_fxsave
  movq %rsp, rmt_saved_rsp
  sgdt rmt_saved_gdtr
  sidt rmt_saved_idtr
  movq %cr0, %rax
  movq %rax, rmt_saved_cr0
  movq %cr3, %rax
  movq %rax, rmt_saved_cr3
  movq %cr4, %rax
  movq %rax, rmt_saved_cr4
  movl $rmt_msr_efer, %ecx
  rdmsr
  movl %eax, rmt_saved_efer
  movl %edx, rmt_saved_efer + 4
  movl $rmt_msr_fsbase, %ecx
  rdmsr
  movl %eax, rmt_saved_fsbase
  movl %edx, rmt_saved_fsbase + 4
  movl $rmt_msr_gsbase, %ecx
  rdmsr
  movl %eax, rmt_saved_gsbase
  movl %edx, rmt_saved_gsbase + 4
  movw %cs, rmt_saved_cs
  movw %ds, rmt_saved_ds
  movw %es, rmt_saved_es
  movw %fs, rmt_saved_fs
  movw %gs, rmt_saved_gs
  movw %ss, rmt_saved_ss
  lgdt rmt_thunk_gdtr
  movl $rmt_stack, %esp
  pushq $rmt_sel_code32
  pushq $(rmt_enter32 - rmt_start + rmt_code)
  lretq

# ---- compatibility mode, then 32-bit protected mode without paging ------------------
  .code32
rmt_enter32:
  movw $rmt_sel_data32, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movl %cr0, %eax
  andl $0x7FFFFFFF, %eax
  movl %eax, %cr0
  movl $rmt_msr_efer, %ecx
  rdmsr
  andl $0xFFFFFEFF, %eax
  wrmsr
  movw $rmt_sel_data16, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %fs
  movw %ax, %gs
  movw %ax, %ss
  ljmp $rmt_sel_code16, $(rmt_enter16 - rmt_start + rmt_code)

# ---- 16-bit protected mode, then real mode -------------------------------------------
  .code16
rmt_enter16:
  movl %cr0, %eax
  andl $0x7FFFFFFE, %eax
  movl %eax, %cr0
  ljmp $0, $(rmt_real - rmt_start + rmt_code)
rmt_real:
  xorw %ax, %ax
  movw %ax, %ss
  movl $rmt_stack, %esp
  movw %ax, %ds
  lidtl rmt_real_idtr
  cld
  movw rmt_es, %ax
  movw %ax, %es
  movw rmt_fs, %ax
  movw %ax, %fs
  movw rmt_gs, %ax
  movw %ax, %gs
  pushw rmt_ds
  movl rmt_ebx, %ebx
  movl rmt_ecx, %ecx
  movl rmt_edx, %edx
  movl rmt_esi, %esi
  movl rmt_edi, %edi
  movl rmt_ebp, %ebp
  cmpb $0, rmt_kind
  movl rmt_eax, %eax
  popw %ds
  jne 1f
  pushfw
1:
  lcallw *%cs:rmt_target

  .globl rmt_return
rmt_return:
  cli
  movl %eax, %cs:rmt_eax
  movl %ebx, %cs:rmt_ebx
  movl %ecx, %cs:rmt_ecx
  movl %edx, %cs:rmt_edx
  movl %esi, %cs:rmt_esi
  movl %edi, %cs:rmt_edi
  movl %ebp, %cs:rmt_ebp
  pushfw
  popw %cs:rmt_eflags
  movw %ds, %cs:rmt_ds
  movw %es, %cs:rmt_es
  movw %fs, %cs:rmt_fs
  movw %gs, %cs:rmt_gs
  xorw %ax, %ax
  movw %ax, %ds
  movw %ax, %ss
  movl $rmt_stack, %esp
  cld
  lgdtl rmt_thunk_gdtr
  movl %cr0, %eax
  orl $1, %eax
  movl %eax, %cr0
  ljmpl $rmt_sel_code32, $(rmt_back32 - rmt_start + rmt_code)

# ---- back to 32-bit protected mode, then IA-32e mode ---------------------------------
  .code32
rmt_back32:
  movw $rmt_sel_data32, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %fs
  movw %ax, %gs
  movw %ax, %ss
  movl $rmt_stack, %esp
  movl $rmt_pml4, %eax
  movl %eax, %cr3
  movl %cr4, %eax
  orl $0x20, %eax
  movl %eax, %cr4
  movl $rmt_msr_efer, %ecx
  rdmsr
  orl $0x100, %eax
  wrmsr
  movl rmt_saved_cr0, %eax
  movl %eax, %cr0
  ljmp $rmt_sel_code64, $(rmt_back64 - rmt_start + rmt_code)

  .code64
rmt_back64:
  movq rmt_saved_cr3, %rax
  movq %rax, %cr3
  lgdt rmt_saved_gdtr
  lidt rmt_saved_idtr
  movw rmt_saved_ss, %ax
  movw %ax, %ss
  movw rmt_saved_ds, %ax
  movw %ax, %ds
  movw rmt_saved_es, %ax
  movw %ax, %es
  movw rmt_saved_fs, %ax
  movw %ax, %fs
  movw rmt_saved_gs, %ax
  movw %ax, %gs
  movl $rmt_msr_fsbase, %ecx
  movl rmt_saved_fsbase, %eax
  movl rmt_saved_fsbase + 4, %edx
  wrmsr
  movl $rmt_msr_gsbase, %ecx
  movl rmt_saved_gsbase, %eax
  movl rmt_saved_gsbase + 4, %edx
  wrmsr
  movq rmt_saved_rsp, %rsp
  movzwl rmt_saved_cs, %eax
  pushq %rax
  leaq 2f(%rip), %rax
  pushq %rax
  lretq
2:
  fxrstor64 rmt_fxsave
  popfq
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rdi
  popq %rsi
  popq %rbp
  popq %rbx
  retq

# ---- real-mode handlers that the vector table points at ------------------------------
  .code16
  .globl rmt_iret
rmt_iret:
  incw %cs:rmt_stray
  iret

# INT 15h AH=87h: move CX words between the linear addresses in the source (offset
# 0x10) and destination (offset 0x18) descriptors of the table at ES:SI. The data
# segments keep their 4 GiB limits, so 32-bit addresses work from segment 0.
  .globl rmt_int15
rmt_int15:
  cmpb $0x87, %ah
  jne 3f
  incw %cs:rmt_block_moves
  pushw %ds
  pushw %es
  pushal
  movzwl %si, %ebx
  movw %es, %ax
  movzwl %ax, %eax
  shll $4, %eax
  addl %eax, %ebx
  xorw %ax, %ax
  movw %ax, %ds
  movw %ax, %es
  movl 0x12(%ebx), %esi
  andl $0x00FFFFFF, %esi
  movb 0x17(%ebx), %al
  movzbl %al, %eax
  shll $24, %eax
  orl %eax, %esi
  movl 0x1A(%ebx), %edi
  andl $0x00FFFFFF, %edi
  movb 0x1F(%ebx), %al
  movzbl %al, %eax
  shll $24, %eax
  orl %eax, %edi
  movzwl %cx, %ecx
  cld
  .byte 0x67, 0xF3, 0xA5
  popal
  popw %es
  popw %ds
  xorb %ah, %ah
  clc
  lretw $2
3:
  incw %cs:rmt_other_int15
  movb $0x86, %ah
  stc
  lretw $2

# An invalid instruction for the stand-in's own check of the exception path.
  .globl rmt_invalid
rmt_invalid:
  ud2

# Processor exceptions in real mode: note the vector and where it struck, then leave
# through the normal return path with the registers as they were.
  .irp vec, 0,1,3,4,5,6,7,8,12,13
rmt_fault_\vec:
  movb $\vec, %cs:rmt_fault_vector
  jmp rmt_fault_common
  .endr
rmt_fault_common:
  popw %cs:rmt_fault_ip
  popw %cs:rmt_fault_cs
  jmp rmt_return

  .p2align 1
  .globl rmt_fault_table
rmt_fault_table:
  .irp vec, 0,1,3,4,5,6,7,8,12,13
  .word \vec
  .word rmt_fault_\vec - rmt_start + rmt_code
  .endr
  .word 0xFFFF

  .globl rmt_end
rmt_end:
  .code64
)ASM");

extern "C" {
extern const UINT8 rmt_start[];
extern const UINT8 rmt_end[];
extern const UINT8 rmt_enter64[];
extern const UINT8 rmt_iret[];
extern const UINT8 rmt_int15[];
extern const UINT8 rmt_invalid[];
extern const UINT16 rmt_fault_table[];
}

namespace RealMode {
namespace {

UINT16 RealOffset(const UINT8 *Label) {
  return static_cast<UINT16>(CodeBase + static_cast<UINTN>(Label - rmt_start));
}

// Page-table entry bits: present, writable, and (in a directory) a 2 MiB page.
constexpr UINT64 Present = 0x1, Writable = 0x2, LargePage = 0x80;

template <typename T>
T *At(UINTN Address) {
  // The block's addresses are plain physical addresses below 1 MiB, identity-mapped
  // by the firmware.
  T *Pointer;
  __asm__("" : "=r"(Pointer) : "0"(Address));
  return Pointer;
}

void StorePseudoDescriptor(UINT8 *Slot, UINT16 Limit, UINT64 Base) {
  Slot[0] = static_cast<UINT8>(Limit);
  Slot[1] = static_cast<UINT8>(Limit >> 8);
  for (int I = 0; I < 8; ++I) Slot[2 + I] = static_cast<UINT8>(Base >> (8 * I));
}

}  // namespace

ThunkData *Data() { return At<ThunkData>(DataBase); }

void Install(Handlers *Out) {
  const UINTN CodeSize = static_cast<UINTN>(rmt_end - rmt_start);
  UINT8 *Code = At<UINT8>(CodeBase);
  for (UINTN I = 0; I < CodeSize && CodeBase + I < CodeLimit; ++I) Code[I] = rmt_start[I];

  UINT64 *Pml4 = At<UINT64>(Pml4Base);
  UINT64 *Pdpt = At<UINT64>(PdptBase);
  UINT64 *Pd = At<UINT64>(PdBase);
  for (int I = 0; I < 512; ++I) Pml4[I] = Pdpt[I] = Pd[I] = 0;
  Pml4[0] = PdptBase | Present | Writable;
  Pdpt[0] = PdBase | Present | Writable;
  Pd[0] = 0 | Present | Writable | LargePage;

  ThunkData *D = Data();
  UINT8 *Raw = reinterpret_cast<UINT8 *>(D);
  for (UINTN I = 0; I < sizeof(ThunkData); ++I) Raw[I] = 0;
  D->Gdt[0] = 0;
  D->Gdt[1] = 0x00CF9B000000FFFFULL;  // 32-bit code, base 0, 4 GiB
  D->Gdt[2] = 0x00CF93000000FFFFULL;  // 32-bit data, base 0, 4 GiB
  D->Gdt[3] = 0x00009B000000FFFFULL;  // 16-bit code, base 0, 64 KiB
  D->Gdt[4] = 0x008F93000000FFFFULL;  // 16-bit data, base 0, 4 GiB (big real mode)
  D->Gdt[5] = 0x00AF9B000000FFFFULL;  // 64-bit code
  StorePseudoDescriptor(D->ThunkGdtr, sizeof(D->Gdt) - 1,
                        DataBase + offsetof(ThunkData, Gdt));
  StorePseudoDescriptor(D->RealIdtr, 0x3FF, 0);
  D->FaultVector = NoFault;

  Out->Iret = RealOffset(rmt_iret);
  Out->Int15 = RealOffset(rmt_int15);
  Out->Invalid = RealOffset(rmt_invalid);
  for (UINT16 &Fault : Out->Faults) Fault = 0;
  for (const UINT16 *Row = rmt_fault_table; Row[0] != 0xFFFF; Row += 2)
    if (Row[0] < 32) Out->Faults[Row[0]] = Row[1];
}

UINT8 Call(CallKind Kind, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Registers) {
  ThunkData *D = Data();
  D->Registers = *Registers;
  D->Registers.E.EFlags = 0x0002;  // interrupts stay masked in the called code
  D->TargetOffset = Offset;
  D->TargetSegment = Segment;
  D->Kind = static_cast<UINT8>(Kind);
  D->FaultVector = NoFault;
  auto Enter = reinterpret_cast<void (*)()>(static_cast<UINTN>(RealOffset(rmt_enter64)));
  __asm__ __volatile__("" ::: "memory");
  Enter();
  __asm__ __volatile__("" ::: "memory");
  EFI_IA32_REGISTER_SET Out = D->Registers;
  // Only the registers a real-mode callee can hand back are copied out; CS, SS and
  // ESP describe the thunk, not the caller's request.
  Out.E.CS = Registers->E.CS;
  Out.E.SS = Registers->E.SS;
  Out.E.ESP = Registers->E.ESP;
  Out.E.EFlags &= 0xFFFF;
  *Registers = Out;
  return D->FaultVector;
}

}  // namespace RealMode
