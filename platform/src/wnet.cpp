// The router calls over the system process socket (wnet.h).
