// Windows as sockets (window.h).
