// Dialogs raised in skybind (the servicer's login prompt) are shown by a program with a display: the window
// "Skybin Monitor". The relay sends the dialog's name and data block there and waits for the answer, which the
// program sends back over the router socket (WNET_DIALOG_ANSWER). With no such window, or no answer within
// 10 minutes, or when the service stops (platform::CancelDialogs), the dialog is answered Cancel, as it is
// without a display.
// Threading: a dialog waits on the thread that raised it; answers arrive on the router's connection threads.
#pragma once

#include "platform/wnet.h"

namespace dialog_relay {

// Makes the relay skybind's dialog presenter.
void Install();
// The router's handler for WNET_DIALOG_ANSWER: [request, answer, data block] -> [0, or 1168 for no such request].
void Answer(const platform::WNetMessage& request, platform::WNetMessage* reply);
// Test hook: how long a dialog waits for its answer.
void SetAnswerWait(DWORD milliseconds);

}  // namespace dialog_relay
