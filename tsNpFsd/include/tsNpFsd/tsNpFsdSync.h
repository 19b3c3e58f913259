// Placeholder until the driver's retry worker lands: the call the system process's router makes.
#pragma once
extern "C" void TSNPFSD_RetryPendingNow(void);
