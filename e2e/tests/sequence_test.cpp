// Short operation sequences that once lost data or gave wrong answers on the drive, each kept as a regression
// test beside the model test that finds such sequences. Each runs ordinary programs on a real mount against the
// reference service and checks what the service stores.
#include "DriveFixture.h"

namespace skybin_e2e {
namespace {

// The names in a folder of the service's storage, sorted ("" when it does not exist).
std::vector<std::string> StoredNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DriveTest, RmdirRemovesOnlyWhatTheServiceListsAsEmpty) {
  // The drive listed x/y as empty; another client then put a file there. rmdir must not delete it with the folder.
  ASSERT_EQ(Sh("mkdir -p x/y && ls x/y").status, 0);
  WriteHostFile(Stored("x/y/other.txt"), "theirs");
  Outcome rmdir = Sh("rmdir x/y 2>&1; echo status=$?");
  EXPECT_TRUE(Contains(rmdir.out, "Directory not empty")) << rmdir.out;
  EXPECT_TRUE(Contains(rmdir.out, "status=1")) << rmdir.out;
  EXPECT_EQ(ReadHostFile(Stored("x/y/other.txt")), "theirs");
  EXPECT_EQ(Sh("ls x/y").out, "other.txt\n");
}

TEST_F(DriveTest, AFolderMovedOntoAFormerFolderShowsWhatItHolds) {
  // x/y was listed (empty) and removed; z moved to its name must show z's items, not the old empty listing,
  // so that an exclusive create of a moved name fails instead of replacing it, and rmdir refuses.
  Outcome setUp = Sh(
      "mkdir -p x/y && ls x/y && rmdir x/y && mkdir -p z/sub && echo a > z/f.txt && echo b > z/sub/g.txt && "
      "mv z x/y");
  ASSERT_EQ(setUp.status, 0) << setUp.out << setUp.err;
  EXPECT_EQ(Sh("ls x/y").out, "f.txt\nsub\n");
  EXPECT_EQ(Sh("cat x/y/sub/g.txt").out, "b\n");
  Outcome exclusive = Sh("set -C; echo c > x/y/f.txt");
  EXPECT_NE(exclusive.status, 0) << "an exclusive create replaced a moved file";
  EXPECT_NE(Sh("rmdir x/y").status, 0);
  EXPECT_TRUE(ServiceHolds("x/y/f.txt", "a\n"));
  EXPECT_EQ(ReadHostFile(Stored("x/y/sub/g.txt")), "b\n");
  EXPECT_EQ(StoredNames(Stored("x/y")), (std::vector<std::string>{"f.txt", "sub"}));
}

TEST_F(DriveTest, ARenameRefusedOntoAnOpenFileLeavesItsHandleWriting) {
  // Both files open: the rename is refused (an open file is not renamed), and t.txt's handle goes on writing to
  // t.txt, on the drive and on the service; a new open of t.txt finds it.
  const std::string script = R"(
import os
open('t.txt', 'w').write('T0')
open('s.txt', 'w').write('S0')
t = os.open('t.txt', os.O_RDWR)
s = os.open('s.txt', os.O_RDWR)
try:
    os.rename('s.txt', 't.txt')
    print('renamed')
except OSError as e:
    print(e.strerror)
os.pwrite(t, b'written after', 0)
print(os.fstat(t).st_size, os.stat('t.txt').st_size)
os.rename('t.txt', 't.txt')
again = os.open('t.txt', os.O_RDWR | os.O_CREAT)
print(os.pread(again, 100, 0).decode())
os.close(again)
os.close(t)
os.close(s)
print(sorted(os.listdir('.')))
with open('t.txt', 'w') as f:
    f.write('truncated and written')
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "Device or resource busy\n13 13\nwritten after\n['s.txt', 't.txt']\n");
  // No name of the mount's own (the hidden name the open t.txt had for a moment) reaches the service.
  EXPECT_TRUE(ServiceHolds("t.txt", "truncated and written"));
  EXPECT_EQ(ReadHostFile(Stored("s.txt")), "S0");
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"s.txt", "t.txt"}));
}

TEST_F(DriveTest, EverySpellingOfANameIsOneFile) {
  // The kernel keeps each spelling as an item of its own: what one changes, the others show at once.
  const std::string script = R"(
import os
open('w.txt', 'w').write('1')
print(open('W.TXT').read())
open('w.txt', 'w').write('x' * 5000)
print(len(open('W.TXT').read()))
a = os.open('w.txt', os.O_RDWR)
os.stat('W.TXT')
b = os.open('W.TXT', os.O_RDWR)
os.pwrite(a, b'0123456789', 0)
print(len(os.pread(b, 10000, 0)), os.fstat(b).st_size)
os.ftruncate(b, 10)
print(len(os.pread(a, 10000, 0)), os.fstat(a).st_size)
os.close(a)
os.close(b)
open('z.txt', 'w').write('z')
os.stat('Z.TXT')
os.unlink('z.txt')
for name in ('Z.TXT', 'z.txt'):
    try:
        os.stat(name)
        print(name, 'still there')
    except FileNotFoundError:
        pass
with open('Z.TXT', 'a') as f:
    f.write('new')
print(open('z.txt').read(), sorted(os.listdir('.')))
os.mkdir('m')
os.mkdir('m/B')
os.rmdir('M/B')
try:
    os.unlink('m/B')
except OSError as e:
    print(e.strerror)
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "1\n5000\n5000 5000\n10 10\nnew ['Z.TXT', 'w.txt']\nNo such file or directory\n");
  EXPECT_TRUE(ServiceHolds("w.txt", "0123456789"));
  EXPECT_TRUE(ServiceHolds("Z.TXT", "new"));
}

TEST_F(DriveTest, AFileChangedMovedAndChangedAgainHereIsNoConflictWithItself) {
  // A file the service listed is changed and uploaded from here (the service's time moves on), then renamed and
  // changed again: the second upload goes over it, it is not kept as a conflict copy.
  WriteHostFile(Stored("f.txt"), "zero");
  ASSERT_EQ(Sh("ls -l f.txt >/dev/null").status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the service's times count whole seconds
  ASSERT_EQ(Sh("echo first > f.txt").status, 0);
  ASSERT_TRUE(ServiceHolds("f.txt", "first\n"));
  ASSERT_EQ(Sh("mv f.txt g.txt").status, 0);
  EXPECT_EQ(Sh("truncate -s 3 g.txt && cat g.txt").out, "fir");
  EXPECT_TRUE(ServiceHolds("g.txt", "fir"));
  EXPECT_EQ(Ctl({"sync", "--wait", "60"}).status, 0);
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"g.txt"}));
}

TEST_F(DriveTest, ARenameRefusedRightAfterItsTargetWasClosedLosesNothing) {
  // The target's last close has returned but its release may still be on its way: the rename hides it as an open
  // file, then is refused (the source is open); the target stays, on the drive and on the service.
  const std::string script = R"(
import os
s = os.open('s.txt', os.O_RDWR | os.O_CREAT)
for i in range(10):
    with open('t.txt', 'w') as f:
        f.write('target %d' % i)
    try:
        os.rename('s.txt', 't.txt')
        print('renamed')
    except OSError:
        pass
    print(open('t.txt').read())
os.close(s)
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "target " + std::to_string(i) + "\n";
  EXPECT_EQ(python.out, expected);
  EXPECT_TRUE(ServiceHolds("t.txt", "target 9"));
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"s.txt", "t.txt"}));
}

TEST_F(DriveTest, UploadsWhileAWriterStaysOpenAreNoConflictWithEachOther) {
  // A file the service listed is changed through a handle that stays open while other handles change and close
  // it: each close uploads, and each upload goes over the one before it (this client's own), never beside it as
  // a conflict copy.
  WriteHostFile(Stored("f.txt"), "zero");
  ASSERT_EQ(Sh("ls -l f.txt >/dev/null").status, 0);
  const std::string script = R"(
import os, sys, time
stored = sys.argv[1]
def uploaded(content):
    for i in range(600):
        try:
            if open(stored).read() == content:
                return
        except OSError:
            pass
        time.sleep(0.1)
    print('never uploaded:', repr(content))
h = os.open('f.txt', os.O_RDWR)
os.ftruncate(h, 2)
open('f.txt', 'w').write('first\n')
uploaded('first\n')
open('f.txt', 'a').write('second\n')
uploaded('first\nsecond\n')
os.pwrite(h, b'F', 0)
os.close(h)
print(open('f.txt').read(), end='')
)";
  Outcome python = Sh("python3 -c " + Quote(script) + " " + Quote(Stored("f.txt")));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "First\nsecond\n");
  EXPECT_EQ(Ctl({"sync", "--wait", "60"}).status, 0);
  EXPECT_TRUE(ServiceHolds("f.txt", "First\nsecond\n"));
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"f.txt"}));
}

TEST_F(DriveTest, AFolderMovedWhereAnItemBelowItWouldMeetAnotherInTheCacheIsRefused) {
  // e.x.txt is a folder; a/x.txt moved to e/x.txt would share its cache names (the moved folder's own name, or
  // one below it): the move is refused and changes nothing, and every folder stays readable.
  ASSERT_EQ(Sh("mkdir e.x.txt && echo in > e.x.txt/f && mkdir -p a/x.txt && echo x > a/x.txt/g && ls a/x.txt").status,
            0);
  Outcome below = Sh("mv a e 2>&1; echo status=$?");
  EXPECT_TRUE(Contains(below.out, "status=1")) << below.out;
  ASSERT_EQ(Sh("mkdir -p b/c && mkdir b/c.x.txt").status, 0);
  Outcome itself = Sh("mv a/x.txt b/c/x.txt 2>&1; echo status=$?");
  EXPECT_TRUE(Contains(itself.out, "status=1")) << itself.out;
  Outcome listed = Sh("ls e.x.txt a a/x.txt b/c b/c.x.txt");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "a:\nx.txt\n\na/x.txt:\ng\n\nb/c:\n\nb/c.x.txt:\n\ne.x.txt:\nf\n");
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"a", "b", "e.x.txt"}));
  EXPECT_EQ(ReadHostFile(Stored("a/x.txt/g")), "x\n");
  // A folder moved keeps the names of what is below it: a name made later that would meet one is refused.
  ASSERT_EQ(Sh("mkdir -p p/e/x.txt && mv p/e p/f && mv p/f p/e").status, 0);
  Outcome made = Sh("mkdir p/e.x.txt 2>&1; echo status=$?");
  EXPECT_TRUE(Contains(made.out, "status=1")) << made.out;
  Outcome moved = Sh("ls p p/e/x.txt");
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "p:\ne\n\np/e/x.txt:\n");
}

TEST_F(DriveTest, AFileOpenAgainAfterARefusedRenameIsNotReplacedLater) {
  // t.txt is put back after a refused rename onto it while open; a later rename onto it must be refused as well
  // (it is still open), or t.txt's last close would upload its handle's bytes over the file moved there.
  const std::string script = R"(
import os
open('t.txt', 'w').write('T0')
open('s.txt', 'w').write('S0')
open('u.txt', 'w').write('U0')
t = os.open('t.txt', os.O_RDWR)
s = os.open('s.txt', os.O_RDWR)
for source in ('s.txt', 'u.txt'):
    try:
        os.rename(source, 't.txt')
        print(source, 'renamed')
    except OSError as e:
        print(source, e.strerror)
os.pwrite(t, b'T1', 0)
os.close(t)
os.close(s)
print(sorted(os.listdir('.')), open('t.txt').read())
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out,
            "s.txt Device or resource busy\nu.txt Device or resource busy\n['s.txt', 't.txt', 'u.txt'] T1\n");
  EXPECT_EQ(Ctl({"sync", "--wait", "60"}).status, 0);
  EXPECT_TRUE(ServiceHolds("t.txt", "T1"));
  EXPECT_EQ(ReadHostFile(Stored("u.txt")), "U0");
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"s.txt", "t.txt", "u.txt"}));
}

TEST_F(DriveTest, AFileOpenAgainAfterARefusedRenameCanBeRemovedWhileOpen) {
  // d/t.txt is put back after a refused rename onto it while open (on two handles), then removed while still open:
  // its handles go on, a new d/t.txt is a file of its own, and the folder moves as one holding no open file.
  const std::string script = R"(
import os
os.mkdir('d')
open('d/t.txt', 'w').write('T0')
open('d/s.txt', 'w').write('S0')
t = os.open('d/t.txt', os.O_RDWR)
r = os.open('d/t.txt', os.O_RDONLY)
s = os.open('d/s.txt', os.O_RDWR)
try:
    os.rename('d/s.txt', 'd/t.txt')
except OSError as e:
    print(e.strerror)
os.close(s)
os.unlink('d/t.txt')
open('d/t.txt', 'w').write('new')
os.pwrite(t, b'T1', 0)
print(os.fstat(t).st_size, os.pread(t, 10, 0).decode())
os.rename('d', 'e')
print(os.pread(r, 10, 0).decode())
os.close(t)
os.close(r)
print(sorted(os.listdir('e')), open('e/t.txt').read())
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "Device or resource busy\n2 T1\nT1\n['s.txt', 't.txt'] new\n");
  EXPECT_EQ(Ctl({"sync", "--wait", "60"}).status, 0);
  EXPECT_TRUE(ServiceHolds("e/t.txt", "new"));
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"e"}));
  EXPECT_EQ(StoredNames(Stored("e")), (std::vector<std::string>{"s.txt", "t.txt"}));
}

TEST_F(DriveTest, AFolderMovedWithAFileRemovedWhileOpenTwiceLeavesNothingAtItsOldName) {
  // Two handles on one file removed while open: the folder moves with both, and a new folder made under the old
  // name holds no open file of them.
  const std::string script = R"(
import os
os.mkdir('d')
open('d/f.txt', 'w').write('F0')
a = os.open('d/f.txt', os.O_RDWR)
b = os.open('d/f.txt', os.O_RDONLY)
os.unlink('d/f.txt')
os.rename('d', 'e')
os.mkdir('d')
os.rename('d', 'g')
os.pwrite(a, b'F1', 0)
print(os.pread(b, 10, 0).decode(), sorted(os.listdir('.')))
os.close(a)
os.close(b)
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "F1 ['e', 'g']\n");
  EXPECT_EQ(Ctl({"sync", "--wait", "60"}).status, 0);
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"e", "g"}));
  EXPECT_EQ(StoredNames(Stored("e")), std::vector<std::string>{});
}

TEST_F(DriveTest, AFileReadUnderOneSpellingSeesWhatAnotherAppendedAtOnce) {
  // The reader's node learns the new size right after the append's close, each time (the end of the writer's
  // release must not make the kernel drop the size it asked for meanwhile).
  const std::string script = R"(
import os, time
open('e', 'w').write('x' * 1801)
r = os.open('E', os.O_RDONLY)
short = 0
for i in range(60):
    size = os.fstat(r).st_size
    os.pread(r, 100, 0)
    with open('e', 'a') as f:
        f.write('y' * 1000)
    time.sleep((i % 20) * 0.0003)
    if len(os.pread(r, 500, size + 100)) != 500:
        short += 1
os.close(r)
print(short)
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "0\n");
}

TEST_F(DriveTest, AFolderRenamedOntoItselfUnderAnotherSpellingKeepsItsOpenFiles) {
  // A rename of a folder onto itself through another spelling (of a folder above it, or of its own name) is
  // refused while a file below it is open, also one removed while open, so the file keeps its path (fstat goes
  // on working).
  const std::string script = R"(
import os
os.makedirs('a/b')
open('a/b/f.txt', 'w').write('F0')
f = os.open('a/b/f.txt', os.O_RDWR)
os.stat('A/b')
try:
    os.rename('A/b', 'a/b')
    print('renamed')
except OSError as e:
    print(e.strerror)
os.pwrite(f, b'F1', 0)
print(os.fstat(f).st_size)
os.close(f)
os.rename('A/b', 'a/b')
print(sorted(os.listdir('a/b')), open('a/b/f.txt').read())
g = os.open('a/b/f.txt', os.O_RDONLY)
os.unlink('a/b/f.txt')
os.stat('A')
try:
    os.rename('A', 'a')
    print('renamed')
except OSError as e:
    print(e.strerror)
print(os.fstat(g).st_size)
os.close(g)
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "Device or resource busy\n2\n['f.txt'] F1\nDevice or resource busy\n2\n");
  EXPECT_EQ(StoredNames(Stored("a/b")), std::vector<std::string>{});
}

TEST_F(DriveTest, ARefusedCaseChangeOfAnOpenFileKeepsItsSpelling) {
  // E.txt is open under the spelling e.txt; renaming E.txt to e.txt is refused (it is open) and the name stays
  // as its folder had it, on the drive and on the service.
  const std::string script = R"(
import os
open('E.txt', 'w').write('E0')
h = os.open('e.txt', os.O_RDWR)
try:
    os.rename('E.txt', 'e.txt')
    print('renamed')
except OSError as e:
    print(e.strerror)
print(os.listdir('.'))
os.pwrite(h, b'E1', 0)
os.close(h)
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "Device or resource busy\n['E.txt']\n");
  EXPECT_TRUE(ServiceHolds("E.txt", "E1"));
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"E.txt"}));
}

TEST_F(DriveTest, AFileRemovedWhileOpenGoesWithItsFolderWhenTheFolderGoes) {
  // Files removed while open (here on two handles each) are no longer in any folder once theirs is removed or
  // replaced: the folder above can change its letter case, as one holding no open file.
  const std::string script = R"(
import os
os.makedirs('p/q')
open('p/q/f', 'w').write('F')
a = os.open('p/q/f', os.O_RDWR)
b = os.open('p/q/f', os.O_RDONLY)
os.unlink('p/q/f')
os.rmdir('p/q')
os.rename('p', 'P')
os.makedirs('r/s')
open('r/s/g', 'w').write('G')
c = os.open('r/s/g', os.O_RDWR)
d = os.open('r/s/g', os.O_RDONLY)
os.unlink('r/s/g')
os.mkdir('t')
os.rename('t', 'r/s')
os.rename('r', 'R')
print(sorted(os.listdir('.')), os.pread(b, 5, 0).decode(), os.pread(d, 5, 0).decode())
for fd in (a, b, c, d):
    os.close(fd)
)";
  Outcome python = Sh("python3 -c " + Quote(script));
  ASSERT_EQ(python.status, 0) << python.out << python.err;
  EXPECT_EQ(python.out, "['P', 'R'] F G\n");
  EXPECT_EQ(Ctl({"sync", "--wait", "60"}).status, 0);
  EXPECT_EQ(StoredNames(m_storage), (std::vector<std::string>{"P", "R"}));
  EXPECT_EQ(StoredNames(Stored("R")), (std::vector<std::string>{"s"}));
}

}  // namespace
}  // namespace skybin_e2e
