// What the system process may ask of the driver's background upload of unsynced copies (skybinctl sync).
// Threading: safe from any thread; nothing here waits for an upload.
#pragma once

// Makes every copy waiting for its upload (state closed in a site's record of unsynced copies) due now on every
// connected drive and wakes the drives' retry workers. Returns at once: the uploads run in the workers, and the
// record shows their outcome (an entry goes when its upload succeeded, or gets its tries, next try and error).
void TSNPFSD_RetryPendingNow();
