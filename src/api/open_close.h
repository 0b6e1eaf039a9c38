// Opening and closing the link: the shared open routine, BSPInit and
// BSPRelease.
#pragma once

#include "plxm.h"

// The scanner's version text as the last open read it (empty when none).
const char *device_version_text();

int plxm_open(const PortSetting *setting, DecodeCallback callback, void *user);
// 1, 0 (a worker did not start) or -4 (the connect failed).
int BSPInit(int port, int baud, DecodeCallback callback, void *user);
// Stops the workers, closes the transport and destroys the ExchangeMutex.
// Safe without a link.
void BSPRelease();
