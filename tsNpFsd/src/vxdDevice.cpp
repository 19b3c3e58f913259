// Driver unit in progress.
#include "tsNpFsd.h"
