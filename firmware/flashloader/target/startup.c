/* Vector table and reset handler. The boot ROM jumps to the reset handler
 * (the IVT's entry) on its own stack with its own vector table in place; the
 * handler switches to ours before anything else. */
#include <stdint.h>

#include "imxrt1052.h"

extern uint32_t __bss_start__;
extern uint32_t __bss_end__;
extern uint32_t __stack_top__;
void fl_main(void);
void reset_handler(void);

#define SCB_VTOR REG32(0xE000ED08u)

/* Faults and stray exceptions park here; interrupts stay masked throughout. */
static void unexpected_exception(void) {
  for (;;) {
  }
}

__attribute__((section(".vectors"), used)) const void *const vector_table[16] = {
    &__stack_top__,       /* initial stack pointer */
    (const void *)reset_handler,
    (const void *)unexpected_exception, /* NMI */
    (const void *)unexpected_exception, /* HardFault */
    (const void *)unexpected_exception, /* MemManage */
    (const void *)unexpected_exception, /* BusFault */
    (const void *)unexpected_exception, /* UsageFault */
    0, 0, 0, 0,
    (const void *)unexpected_exception, /* SVCall */
    (const void *)unexpected_exception, /* DebugMon */
    0,
    (const void *)unexpected_exception, /* PendSV */
    (const void *)unexpected_exception, /* SysTick */
};

__attribute__((naked, noreturn)) void reset_handler(void) {
  __asm volatile(
      "cpsid i\n"            /* polled: no interrupt ever runs */
      "ldr r0, =__stack_top__\n"
      "msr msp, r0\n"
      "mov sp, r0\n"
      "b reset_continue\n");
}

__attribute__((noreturn, used)) void reset_continue(void) {
  uint32_t *p;
  /* The image was downloaded whole, so initialised data is already in place;
   * only zero-initialised data needs clearing. */
  for (p = &__bss_start__; p < &__bss_end__; ++p) *p = 0;
  SCB_VTOR = (uint32_t)vector_table;
  __asm volatile("dsb\nisb" ::: "memory");
  fl_main();
  for (;;) {
  }
}
