// The request servicer: seven channel threads that carry the driver's ring-3 requests (listing, download,
// upload, delete, rename/move, make folder, and the login channel) out through the service engine.
// Threading: Start/Stop are serialised by the service lock; the channels share the main engine under the
// engine lock; every other field is owned by its channel thread or atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cxSiteMgr/cxSiteParams.h"
#include "platform/ifs.h"
#include "platform/wintypes.h"
#include "sbEngine/sbHttpEngine.h"
#include "tsNpFsd/tsPendingRecord.h"

// The channels, in the order their threads are made.
enum tsChannelKind {
  TSD_CHANNEL_LOGIN = 0,
  TSD_CHANNEL_EXPLORE = 1,
  TSD_CHANNEL_DOWNLOAD = 2,
  TSD_CHANNEL_UPLOAD = 3,
  TSD_CHANNEL_DELETE = 4,
  TSD_CHANNEL_RENAME = 5,
  TSD_CHANNEL_MKDIR = 6,
  TSD_CHANNEL_COUNT = 7
};

#define TSD_CLIENT_TYPE "sbwin9x"
#define TSD_RESULT_WORKING 999999  // picked up, still working (listings, downloads and uploads run beside others)
#define TSD_RESULT_FAILED (-1)     // the request could not be carried out (the service is being stopped)
#define TSD_MAX_PARALLEL 8         // listings (and downloads) of one site worked on at the same time, each
#define TSD_MAX_UPLOADS 6          // service paths of one site uploaded to at the same time (one upload each)

// Settings read at each start of the service (text values under "SoftWare\Skybin\Settings"):
#define TSD_SETTING_REQUEST_TIMEOUT "RequestTimeout"  // seconds for a whole request but file bodies; default 60
#define TSD_SETTING_MIN_RATE "MinTransferRate"        // bytes/s below which a transfer is abandoned; default 1024
#define TSD_DEFAULT_REQUEST_TIMEOUT 60
#define TSD_DEFAULT_MIN_RATE 1024
#define TSD_MIN_RATE_WINDOW 30  // seconds over which the transfer rate is judged

// The result the driver is given for an engine result: 0 stays 0; a failure the engine tells apart (the deadline
// passed, the service unreachable, the session refused at login) becomes the driver's own code for it; any other
// result is passed on unchanged. failure is the engine's SB_FAIL_* of the operation; loginRefused tells that the
// result is a refused login.
LONG TSD_DriverResult(int result, int failure, bool loginRefused);

// One step of a rename/move request on the service: HTTP_Move(m_sPath, m_sArgument) into a folder, or
// HTTP_Rename(m_sPath, m_sArgument) to a new last element. Folder texts carry no trailing '/'; the root is "".
struct tsRenameStep {
  bool m_bMove = false;           // a move (true) or a rename within the folder (false)
  std::string m_sPath;            // where the item is before the step
  std::string m_sArgument;        // destination folder (move) or new name (rename)
  std::string PathAfter() const;  // where the item is after the step
  tsRenameStep Inverse() const;   // the step that puts it back
};

// The steps that take oldPath to newPath ('/'-separated service paths) without ever passing through a name that
// exists: a rename or a move alone when only one of name and folder changes; when both change, a rename inside
// the source folder and then the move when the new name is free there (sourceNames: the names listed in the
// source folder; free means no other item's name equals it without regard to case), otherwise a rename to
// tempName (a name in neither folder), the move, and a rename to the new name. Names compare exactly, so a
// change of letter case alone is a rename.
std::vector<tsRenameStep> TSD_PlanRename(const std::string& oldPath, const std::string& newPath,
                                         const std::vector<std::string>& sourceNames, const std::string& tempName);
// True when a rename/move of oldPath to newPath changes both folder and name (its plan depends on the listing).
bool TSD_RenameMovesAndRenames(const std::string& oldPath, const std::string& newPath);

// The cache listing file name of a service folder ('/a/b' or '/a/b/' -> "root.a.b.tsd", "" or "/" -> "root.tsd").
std::string TSD_ListingNameOf(const std::string& remoteFolder);

// The reply text and the parsed listing of an explore request: '~' + the listing file's base name + ".txt"
// and ".tsd" beside the listing file.
std::string TSD_ReplyTextPath(const std::string& listingPath);

// Adds to a freshly parsed listing file (a DOS path) a file record for every copy of remoteFolder ('/a/b/') that
// the site's '~pending' record lists and the listing lacks: a copy whose upload has not reached the service yet
// stays visible in its folder. siteFolder is the site cache folder, ending with '\'. Returns the records added
// (0 when the record cannot be read), or -1 when the listing could not be written whole.
int TSD_MergePendingCopies(const std::string& listingFile, const std::string& siteFolder,
                           const std::string& remoteFolder);

// Reads the entry of drivePath ('\\a\\f.txt', compared without ASCII case) from the '~pending' record of the site
// cache folder siteFolder (ending with '\\'). False when the record cannot be read or holds no such entry.
bool TSD_ReadPendingEntry(const std::string& siteFolder, const std::string& drivePath, PendingEntry* entry);

// The name under which a copy is kept beside the service's newer version of name: "name (conflict YYYY-MM-DD
// HHMM).ext" in local time, with a number after the tag from the second try on (try 0 to 8).
std::string TSD_ConflictName(const std::string& name, int attempt);

class CTesselDrive {
 public:
  // The servicer of a site (made on first use, never destroyed): each site has its own channel threads,
  // registered with that site's volume, and its own session, so one drive's requests never reach another's
  // service.
  static CTesselDrive& ForSite(DWORD siteId);
  // The servicer of a site if one was ever made, else null.
  static CTesselDrive* Find(DWORD siteId);
  // Stops every started servicer (the library's shutdown).
  static void StopAll();

  // Stops a running service first, then serves siteId with seven new threads, and returns (TRUE) once every
  // channel has registered with the driver or given up (bounded wait). The site's settings (service address,
  // account, proxy, cache folder) are taken now and kept until the service stops: a site changed meanwhile takes
  // effect at the next start.
  BOOL StartService(DWORD siteId);
  // Withdraws the six registrations, ends every channel thread (a request in progress is interrupted and
  // completed with a failure), logs the main engine out and replaces it. Returns TRUE when the download
  // registration was withdrawn (or there was none to withdraw). Nothing is done when not started.
  BOOL StopService();
  BOOL IsStarted() const { return m_bStarted.load(); }
  DWORD GetSiteId() const { return m_dwSiteId.load(); }

  // The engines' notification handler: texts and progress become monitor records. Returns 0 (stop the
  // transfer) while the service is stopping, else 1.
  static int NotificationHandler(void* context, _sb_notification_* notification);

 private:
  struct Channel {
    CTesselDrive* m_pOwner = nullptr;  // the servicer
    int m_nKind = 0;                   // tsChannelKind
    HANDLE m_hEvent = nullptr;         // auto-reset wake-up event
    HVXDEVENT m_hRing0 = 0;            // its ring-0 handle
    bool m_bRegistered = false;        // registered with the driver (m_regLock)
    ULONG_PTR m_out[5] = {};           // addresses from the registration (m_regLock, then read-only)
    DWORD m_nOut = 0;                  // how many
    HANDLE m_hThread = nullptr;        // the channel's thread
  };
  // One request as copied from the driver's block at pick-up.
  struct Request {
    ULONG_PTR m_identity = 0;  // the driver's FCB
    ULONG_PTR m_sequence = 0;  // its sequence
    std::string m_sPath1;      // first string of the block
    std::string m_sPath2;      // second string (explore, transfers, rename)
    DWORD m_dwSize = 0;        // size field (transfers)
  };

  CTesselDrive();
  void _stop();
  static DWORD _channelThread(LPVOID parameter);
  void _runChannel(Channel* channel);
  void _runLogin(Channel* channel);
  // The service refused the account: the login channel prompts for another one (not more than once in 30 s).
  void _loginRefused();
  bool _register(Channel* channel);
  void _ready();
  bool _pickUp(const Channel* channel, Request& request) const;
  void _complete(const Channel* channel, const Request& request, LONG result) const;
  LONG _serve(int kind, const Request& request);
  LONG _explore(const Request& request);
  LONG _transfer(int kind, const Request& request);
  // Lists remote's folder and sets *target to remote when the service's item is the version pending's copy was
  // taken from (or is gone), clears it when the service's item holds local's bytes already (an earlier upload
  // whose reply was lost: nothing to upload), else sets it to a free conflict name beside it. 0, or the
  // listing's failure.
  int _checkBase(sbHttpEngine& engine, const std::string& siteFolder, const std::string& local,
                 const std::string& remote, const PendingEntry& pending, std::string* target);
  LONG _delete(const Request& request);
  LONG _rename(const Request& request);
  LONG _mkdir(const Request& request);
  void _loginCycle();
  // Sets up engine (a request's own) for the site with the main engine's session, logging the main engine in
  // first when it holds none, then runs op on it without holding the engine lock (a stop interrupts it meanwhile); a
  // "no session" refusal renews the session and runs op once more. *loggedIn tells whether the login succeeded;
  // *driverResult (optional) gets the result the driver is to be given.
  template <class Op>
  int _withSession(const cxSiteParams& site, sbHttpEngine& engine, Op op, bool* loggedIn, LONG* driverResult);
  int _mainLogin(const cxSiteParams& site);  // engine lock held
  void _tune(sbHttpEngine& engine) const;    // applies the request deadline and the minimum rate
  // On a worker thread: carries the request out (fails it when stopping) and sends the driver its final answer.
  void _serveOnWorker(int kind, const Request& request);
  // Carries one request of a kind whose requests run beside each other out on a worker thread of its own, once
  // fewer than TSD_MAX_PARALLEL of that kind are at work; the driver was told it was picked up.
  void _startWorker(int kind, const Request& request);
  // Carries an upload out beside the uploads of other service paths: the driver is told it was picked up, and it
  // runs on a worker of its own once fewer than TSD_MAX_UPLOADS paths are at work, or, when an upload of the same
  // path (letter case aside) is at work or waiting, after those, in the order they were picked up.
  void _startUpload(const Request& request);
  void _completeKind(int kind, const Request& request, LONG result) const;
  // Loads the served site afresh from the settings, with the address and account taken at the start.
  void _loadSite(cxSiteParams& site) const;
  // A request's engine: one that an earlier request left idle (it keeps the service's address it looked up), or a
  // new one. Given back by the request when it ends; the idle ones go when the service stops.
  std::unique_ptr<sbHttpEngine> _takeEngine();
  void _giveBackEngine(std::unique_ptr<sbHttpEngine> engine);
  bool _stopping() const { return m_bStopping.load(); }

  // A request's engine (see _takeEngine) for as long as the request lives.
  class EngineLease {
   public:
    explicit EngineLease(CTesselDrive& owner) : m_owner(owner), m_engine(owner._takeEngine()) {}
    ~EngineLease() { m_owner._giveBackEngine(std::move(m_engine)); }
    EngineLease(const EngineLease&) = delete;
    EngineLease& operator=(const EngineLease&) = delete;
    sbHttpEngine& operator*() const { return *m_engine; }

   private:
    CTesselDrive& m_owner;
    std::unique_ptr<sbHttpEngine> m_engine;
  };

  std::mutex m_serviceLock;               // serialises StartService and StopService
  std::atomic<DWORD> m_dwSiteId{0};       // site served, 0 = none
  std::string m_sURL;                     // service address taken at the start (written before the threads)
  mutable std::mutex m_accountLock;       // guards the account: taken at the start, changed by the login prompt
  std::string m_sUsername;                // account taken at the start (m_accountLock)
  std::string m_sPassword;                // its password (m_accountLock)
  std::atomic<bool> m_bLoginRefused{false};  // the service refused the account: the login channel prompts
  std::atomic<DWORD> m_dwLastPrompt{0};      // tick when the last prompt ended (0: none yet)
  cxSiteParams m_site;                    // the site as taken at the start, with that address and account (likewise)
  std::string m_sCacheFolder;             // its cache folder, a DOS path ending with '\' (likewise)
  std::atomic<bool> m_bStarted{false};    // the threads exist
  std::atomic<bool> m_bStopping{false};   // the threads are asked to end
  HANDLE m_hStop = nullptr;               // manual-reset event: the threads end
  Channel m_channels[TSD_CHANNEL_COUNT];  // written by Start/Stop only

  std::mutex m_regLock;               // orders registrations against their withdrawal; guards m_nReady
  std::condition_variable m_cvReady;  // a channel became ready
  int m_nReady = 0;                   // channels registered (or given up) since the last start

  std::mutex m_engineLock;      // guards the use of the main engine
  sbHttpEngine* m_pMainEngine;  // shared by explore, delete, rename/move, mkdir and login

  std::mutex m_activeLock;                                   // guards m_active and m_idleEngines
  std::set<sbHttpEngine*> m_active;                          // requests' engines at work (interrupted by StopService)
  std::vector<std::unique_ptr<sbHttpEngine>> m_idleEngines;  // requests' engines between requests

  std::mutex m_workLock;                                // guards the worker counts and m_uploads
  std::condition_variable m_cvWork;                     // a worker ended
  int m_nWorkers[TSD_CHANNEL_COUNT] = {};               // workers at work, by kind
  // Service paths (ASCII lower case) with an upload at work, each with the uploads of that path picked up since,
  // waiting for it in order; the path's worker carries them out one after the other.
  std::map<std::string, std::deque<Request>> m_uploads;
  int m_nRequestTimeout = TSD_DEFAULT_REQUEST_TIMEOUT;  // taken at start (written before the threads)
  unsigned m_nMinRate = TSD_DEFAULT_MIN_RATE;           // likewise
};
