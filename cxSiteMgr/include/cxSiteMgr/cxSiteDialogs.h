// The settings dialogs as the programs' dialog presenter sees them: dialog names, the data each receives, the
// shell page record lent by cxSiteParams::TSD_AddPages, and the library's string ids.
// Dialogs run on the calling (user-interface) thread; a page record belongs to the site object that made it.
#pragma once

#include "platform/shellext.h"
#include "platform/wintypes.h"

class cxAppParams;
class cxSiteParams;

// Dialog names given to platform::ShowDialog, with the data block each receives.
#define CXDLG_APP_PARAMS "dlgTsdAppParams"    // application settings sheet; data: cxAppParams*
#define CXDLG_SITE_WIZARD "dlgTsdSiteWizard"  // site information sheet; data: cxSiteParams*
#define CXDLG_SITE_USER "dlgTsdSiteUser"      // user and proxy page lent to the shell; data: cxSitePage*

// String ids of the settings library's string table.
#define IDS_CXSMGR_HELPFILE 57345        // "sbSMgr.hlp"
#define IDS_CXSMGR_APP_CAPTION 57351     // "Application Settings"
#define IDS_CXSMGR_SITE_CAPTION 57368    // "Skybin Information"
#define IDS_CXSMGR_LOGFILE_FAILED 57370  // "Unable to display logfile. ..."

// The module handle of the settings library (for CX_TEXT of its own strings).
HINSTANCE CXSMGR_GetInstance();

#define CXSITEPAGE_SIGN 0x50475553u  // 'PGUS': a live page record

// A user and proxy page lent to a shell property sheet (a page handle of platform/shellext.h without a release
// callback: the site object keeps it). The shell's sheet shows it with
// platform::ShowDialog(owner, page->m_pszDialogName, page); the page edits m_pSite, which must outlive it.
struct cxSitePage : _PSP {
  cxSiteParams* m_pSite = nullptr;  // the site object edited by the page (not owned)
};

// 1 when page is a live page record made by TSD_AddPages, else 0.
int CXSMGR_IsSitePage(const _PSP* page);
