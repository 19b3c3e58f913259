// The Qt faces of the settings library's dialogs: the application settings sheet, the site information sheet and
// the user and proxy page lent to the shell. Runs on the QApplication's thread.
#pragma once

// Registers the faces of "dlgTsdAppParams", "dlgTsdSiteWizard" and "dlgTsdSiteUser" with the desktop programs'
// dialog presenter (cxToolsUi/cxQtUi.h).
void CXSMGR_RegisterDialogs();
