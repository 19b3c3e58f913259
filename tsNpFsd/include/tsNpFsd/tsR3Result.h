// The results the request servicer completes a driver request with, beyond 0 (success), 999999 (picked up, still
// working) and the service's own codes: the failures a program must be able to tell apart. The driver turns them
// into distinct errors, which the drive reports as ETIMEDOUT, EHOSTDOWN and EACCES. Threading: constants only.
#pragma once

#define R3_RESULT_TIMEOUT (-1001)      // the service did not answer within the request's deadline
#define R3_RESULT_UNREACHABLE (-1002)  // no connection to the service could be made
#define R3_RESULT_DENIED (-1003)       // the service refused the account's session (login refused)

// Bytes of each string of a request block, NUL included: what the driver writes there and the servicer reads.
#define R3_BLOCK_STRING_SIZE 1100
