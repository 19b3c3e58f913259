// Tests of the dialog entry points: what they hand the programs' presenter, their answers without one, and
// the pages lent to the shell. Single-threaded; fresh root per test.
#include "cxSiteMgr/cxSiteDialogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cxSiteMgr/cxAppParams.h"
#include "cxSiteMgr/cxSiteParams.h"
#include "cxTools/cxText.h"
#include "platform/ui.h"
#include "skybin_test/TempRoot.h"

namespace {

// The name is copied, while data is just the address received, compared with the test's own
// objects and never followed.
struct Shown {
  std::string name;
  void* data;
};
// The presenter and the page callback are plain functions without captures, so they record into
// globals and take their answers from them.
std::vector<Shown> g_shown;
int g_answer = IDOK;

int RecordingPresenter(HWND, const char* name, void* data) {
  g_shown.push_back({name, data});
  return g_answer;
}

std::vector<HPROPSHEETPAGE> g_offered;
BOOL g_accept = TRUE;

// Expecting 42 proves the caller's value is passed through unchanged. Returning FALSE plays a
// shell that refuses the page.
BOOL AddPage(HPROPSHEETPAGE page, LPARAM userValue) {
  EXPECT_EQ(42, userValue);
  g_offered.push_back(page);
  return g_accept;
}

class cxSiteDialogsTest : public skybin_test::TempRootTest {
 protected:
  // The presenter and both records outlive a test, so they are reset here. The two answers aren't;
  // a test that depends on one sets it first.
  void TearDown() override {
    platform::SetDialogPresenter(nullptr);
    g_shown.clear();
    g_offered.clear();
    TempRootTest::TearDown();
  }
};

TEST_F(cxSiteDialogsTest, WithoutAPresenterNothingIsAnsweredForTheUser) {
  cxAppParams app;
  cxSiteParams site;
  EXPECT_EQ(0, app.APP_Properties());
  EXPECT_EQ(0, site.TSD_SiteProperties());
}

TEST_F(cxSiteDialogsTest, SheetsReachThePresenterWithTheirObjects) {
  platform::SetDialogPresenter(RecordingPresenter);
  cxAppParams app;
  cxSiteParams site;
  g_answer = IDOK;
  // The application sheet gives 0 even after IDOK, while the site sheet turns IDOK into 1 and
  // IDCANCEL into 0.
  EXPECT_EQ(0, app.APP_Properties());
  EXPECT_EQ(1, site.TSD_SiteProperties());
  g_answer = IDCANCEL;
  EXPECT_EQ(0, site.TSD_SiteProperties());
  ASSERT_EQ(3u, g_shown.size());
  EXPECT_EQ(CXDLG_APP_PARAMS, g_shown[0].name);
  EXPECT_EQ(&app, g_shown[0].data);
  EXPECT_EQ(CXDLG_SITE_WIZARD, g_shown[1].name);
  EXPECT_EQ(&site, g_shown[1].data);
}

TEST_F(cxSiteDialogsTest, PagesAreLentOnlyForSitesThatLoad) {
  cxSiteParams saved;
  saved.SetURL("files.example");
  ASSERT_EQ(1, saved.SITE_SaveParams(CXSITE_SKYBIN_NAME));

  cxSiteParams site;
  // No site is saved under 9, so the call fails before any page is offered.
  EXPECT_EQ(0, site.TSD_AddPages(9, AddPage, 42));
  EXPECT_TRUE(g_offered.empty());

  g_accept = TRUE;
  ASSERT_EQ(1, site.TSD_AddPages(1, AddPage, 42));
  ASSERT_EQ(1u, g_offered.size());
  HPROPSHEETPAGE page = g_offered[0];
  EXPECT_EQ(1, CXSMGR_IsSitePage(page));
  // The page points back at the site object that lent it, so that object must outlive the page's
  // use.
  EXPECT_EQ(&site, static_cast<cxSitePage*>(page)->m_pSite);
  EXPECT_STREQ(CXDLG_SITE_USER, page->m_pszDialogName);
  // This object was never given a URL; adding the page loaded it from the saved site.
  EXPECT_STREQ("files.example", site.GetURL());

  // A refused page is dropped; the accepted one stays with the site object.
  g_accept = FALSE;
  // A refusal by the shell still counts as success for the caller.
  EXPECT_EQ(1, site.TSD_AddPages(1, AddPage, 42));
  // The second entry now points to a freed page, so only the count is checked.
  EXPECT_EQ(2u, g_offered.size());
  EXPECT_EQ(1, CXSMGR_IsSitePage(page));
  EXPECT_EQ(0, CXSMGR_IsSitePage(nullptr));
}

TEST_F(cxSiteDialogsTest, StringsComeFromTheLibrarysTable) {
  EXPECT_STREQ("Skybin Information", CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_SITE_CAPTION));
  EXPECT_STREQ("sbSMgr.hlp", CX_TEXT(CXSMGR_GetInstance(), IDS_CXSMGR_HELPFILE));
}

}  // namespace
