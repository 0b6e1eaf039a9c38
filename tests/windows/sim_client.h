/* The control channel of the native simulator (plxm-sim --control), seen
 * from a Windows program: one command line out, one answer line back (see
 * tests/sim/sim_control.h for the commands). The port is taken from
 * PLXM_SIM_CONTROL, the simulator's COM number from PLXM_SIM_COM. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the channel is open (opened on first use). */
int sim_connect(void);
/* The COM number the simulator offers its scanner on, -1 when none is named. */
int sim_com(void);
/* Sends one command (printf form) and stores the answer, without its line
 * end, in reply (may be null). 1 when the answer begins with "ok". */
int sim_command(char *reply, int cap, const char *format, ...);
/* Sends bytes as unasked data: raw (framed 0) or as a decode frame (1). */
int sim_send(const void *bytes, int n, int framed);
void sim_disconnect(void);

#ifdef __cplusplus
}
#endif
