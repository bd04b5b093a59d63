/* Burning one fuse word through the OCOTP controller. */
#include <stdint.h>

#include "board.h"
#include "fl_clock.h"
#include "fl_protocol.h"
#include "imxrt1052.h"

static uint32_t ipg_hz(void) {
  fl_clock_registers r;
  board_read_clocks(&r);
  return fl_clock_ipg_hz(&r);
}

static int wait_idle(uint32_t also) {
  uint32_t polls;
  for (polls = 0; polls < BOARD_POLL_LIMIT; ++polls) {
    watchdog_service();
    if ((OCOTP_CTRL & (OCOTP_CTRL_BUSY | also)) == 0) return 0;
  }
  return -1;
}

/* Between the end of a fuse write and the shadow reload: at least 2 us. */
#define WRITE_TO_RELOAD_US 2u

uint32_t ocotp_read(uint32_t index, uint32_t *value) {
  CCM_CCGR2 |= CCM_CG_ON << CCM_CCGR2_OCOTP_SHIFT;
  if (index >= FL_FUSE_WORDS || wait_idle(OCOTP_CTRL_RELOAD_SHADOWS) != 0) return FL_STATUS_FUSE_FAILED;
  *value = OCOTP_SHADOW(index);
  return FL_STATUS_OK;
}

uint32_t ocotp_program(uint32_t index, uint32_t value) {
  fl_ocotp_timing_words timing;
  CCM_CCGR2 |= CCM_CG_ON << CCM_CCGR2_OCOTP_SHIFT;
  if (wait_idle(0) != 0) return FL_STATUS_FUSE_FAILED;
  /* The controller starts no write while an old error is pending. */
  if (OCOTP_CTRL & OCOTP_CTRL_ERROR) OCOTP_CTRL_CLR = OCOTP_CTRL_ERROR;
  /* The strobe lengths follow the clock the controller runs at now; both
   * registers hold parts of them (and the shadow reload below reads with
   * them too). */
  timing = fl_ocotp_timing(ipg_hz(), OCOTP_TIMING2);
  OCOTP_TIMING = timing.timing;
  OCOTP_TIMING2 = timing.timing2;
#ifdef FL_FUSE_DRY_RUN
  /* Bring-up image: everything up to the write, which is left out. */
  (void)index;
  (void)value;
  return FL_STATUS_OK;
#else
  if (wait_idle(0) != 0) return FL_STATUS_FUSE_FAILED;
  OCOTP_CTRL = (OCOTP_CTRL & ~(OCOTP_CTRL_ADDR_MASK | 0xFFFFu << OCOTP_CTRL_WR_UNLOCK_SHIFT)) |
               (index & OCOTP_CTRL_ADDR_MASK) | OCOTP_CTRL_WR_UNLOCK_KEY << OCOTP_CTRL_WR_UNLOCK_SHIFT;
  OCOTP_DATA = value; /* starts the write */
  if (wait_idle(0) != 0) return FL_STATUS_FUSE_FAILED;
  if (OCOTP_CTRL & OCOTP_CTRL_ERROR) {
    OCOTP_CTRL_CLR = OCOTP_CTRL_ERROR;
    return FL_STATUS_FUSE_FAILED;
  }
  /* The shadow registers show the new value only after a reload, which the
   * controller takes no sooner than 2 us after a write. */
  board_wait_us(0, WRITE_TO_RELOAD_US);
  OCOTP_CTRL_SET = OCOTP_CTRL_RELOAD_SHADOWS;
  if (wait_idle(OCOTP_CTRL_RELOAD_SHADOWS) != 0) return FL_STATUS_FUSE_FAILED;
  if (OCOTP_CTRL & OCOTP_CTRL_ERROR) {
    OCOTP_CTRL_CLR = OCOTP_CTRL_ERROR;
    return FL_STATUS_FUSE_FAILED;
  }
  return FL_STATUS_OK;
#endif
}
