// wbrowse MODE CATALOGUE LOG [ARGS]: browsing widgets for the terminal
// tests.  MODE "list": 1,000 sorted entries, space (or "+") marks and
// unmarks an entry, OK logs the marked values; "dir SHMID": the tree a test
// published in a directory segment, space logs the chosen path; "cal YEAR
// MONTH": that month on a calendar, space logs the day, Next shows the next
// month.  What the callbacks hear goes to LOG, one line each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "char/widgets/dirseg.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"

namespace {

int log_fd = -1;

void log_line(const std::string& s) {
    // The line and its newline leave in one unbuffered write, so everything logged before on_quit
    // calls std::exit is already in the file.
    std::string l = s + "\n";
    (void)!write(log_fd, l.data(), l.size());
}

// Leaves through std::exit, so control does not come back to kvlMainLoop and no "input ended" line
// follows "quit". win_quit comes first because nothing after std::exit in this function would run.
[[noreturn]] void on_quit(Widget*, void*, void*) {
    log_line("quit");
    win_quit();
    std::exit(0);
}

constexpr int kListTitle = 20, kDirTitle = 21, kCalTitle = 22, kNextLabel = 25, kOkLabel = 2, kQuitLabel = 16;

Frame* screen_frame(int title) { return kvlCreateFrame(title, 24, 80, 0, 0, 2); }

// ---- list ----

constexpr int kListSize = 1000;
ListEntry* entries = nullptr;
List* list = nullptr;
// Indexed like entries. on_list_choose flips a flag and fill_entry turns it into the "*" column.
std::vector<bool> marked(kListSize);

std::string list_name(int i) {
    char b[16];
    // Four neighbours share a two-letter prefix, and names rise with i: 45 gives 45 / 40 = 1 and
    // 11 % 10 = 1, so "bb-045"; the last, 999, is "yj-999". The first letter stops at "y", so a
    // larger kListSize would soon leave the alphabet.
    std::snprintf(b, sizeof b, "%c%c-%03d", 'a' + i / 40, 'a' + (i / 4) % 10, i);
    return b;
}

// Builds the whole entry anew from its number and its mark. The pointer to the name is good only
// until this function returns, while the mark points at a literal.
void fill_entry(int i) {
    const std::string name = list_name(i);
    const char* mark = marked[static_cast<std::size_t>(i)] ? "*" : "";
    kvlListAddEntry(entries, i, i, 0, 2, 2,
                    {{reinterpret_cast<std::intptr_t>(name.c_str()), 1}, {reinterpret_cast<std::intptr_t>(mark), 12}});
}

void on_list_moved(Widget*, void*, void* call) {
    auto* d = static_cast<ListMovedData*>(call);
    log_line("moved " + std::to_string(d->index));
}

void on_list_choose(Widget*, void*, void* call) {
    auto* d = static_cast<ListChooseData*>(call);
    log_line("chosen " + std::to_string(d->index) + " value " + std::to_string(d->value));
    // A negative index stands for no entry: it is logged, but must not reach marked or fill_entry.
    if (d->index < 0) return;
    marked[static_cast<std::size_t>(d->index)] = !marked[static_cast<std::size_t>(d->index)];
    fill_entry(d->index);
    // Runs after the entry has been refilled, so that the realize procedure finds the new mark.
    kvlWidgetCallProc(list, list->cls->realize);
}

// Values come out in index order, as in "marks 3 7"; with nothing marked the line is the bare word
// "marks".
void on_list_ok(Widget*, void*, void*) {
    std::string s = "marks";
    for (int i = 0; i < kListSize; ++i)
        if (marked[static_cast<std::size_t>(i)]) s += " " + std::to_string(entries[i].value);
    log_line(s);
}

void build_list() {
    Frame* f = screen_frame(kListTitle);
    entries = kvlNewListStruc(kListSize);
    // Names rise with the number, so an ascending sort by name leaves entry i at index i.
    // on_list_choose depends on that when it refills an entry by its index.
    for (int i = kListSize - 1; i >= 0; --i) fill_entry(i);
    (void)kvlSortListStruc(entries, kListSize, nullptr, 1);
    list = kvlCreateList(f, 0, 0, 200, 200, 1, 1, -1, -3, kListSize, 1, nullptr, entries, "Entries", 0, 0, true);
    kvlAddCallback(list, cr_moved, on_list_moved, nullptr);
    kvlAddCallback(list, cr_choose, on_list_choose, nullptr);
    kvlListAddChooseChar(list, '+');
    BarItemDesc items[] = {{kOkLabel, nullptr, nullptr, on_list_ok, 1, 0, 0}, {kQuitLabel, nullptr, nullptr, on_quit, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 2);
    (void)kvlRealizeWidget(f);
}

// ---- directory ----

const std::uint8_t* segment = nullptr;

void on_dir_display(Widget*, void*, void* call) {
    auto* d = static_cast<DirDisplayData*>(call);
    const int published = qor::dirseg::header(segment, qor::dirseg::kPublished);
    // A changed count, or no rows yet, is what makes the callback hand over the segment. Otherwise
    // it leaves the data alone, changed included. The count is read from the segment on each call,
    // so rows a test publishes later are picked up.
    if (published != d->count || !d->rows) {
        d->count = published;
        d->rows = DirRows{segment};
        d->changed = 1;
    }
}

void on_dir_choose(Widget*, void* number, void* call) {
    auto* d = static_cast<DirChooseData*>(call);
    std::string path;
    // path holds one row number per level from the top down, with depth the index of the last, so
    // depth 2 joins three names as "a/b/c".
    for (int i = 0; i <= d->depth; ++i) {
        if (i > 0) path += "/";
        path += qor::dirseg::row_name(d->rows.base, d->path[i]);
    }
    log_line("chosen " + path + " number " + std::to_string(reinterpret_cast<std::intptr_t>(number)));
}

void on_dir_moved(Widget*, void*, void* call) {
    auto* d = static_cast<DirMovedData*>(call);
    log_line("moved " + std::to_string(d->row));
}

// Gives false when the segment can't be attached; main then falls through its remaining cases and
// returns 2. The tree starts with empty rows, and on_dir_display supplies them later.
bool build_dir(int shmid) {
    void* at = shmat(shmid, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return false;
    segment = static_cast<const std::uint8_t*>(at);
    Frame* f = screen_frame(kDirTitle);
    Dir* d = kvlCreateDir(f, 0, 0, 0, 0, 1, 1, 40, 12, 0, DirRows{}, "Tree", 0, true);
    kvlAddCallback(d, cr_dir_before, on_dir_display, nullptr);
    kvlAddCallback(d, cr_choose, on_dir_choose, nullptr);
    kvlAddCallback(d, cr_moved, on_dir_moved, nullptr);
    BarItemDesc quit{kQuitLabel, nullptr, nullptr, on_quit, 1, 0, 0};
    (void)kvlCreateBar(f, &quit, 1);
    (void)kvlRealizeWidget(f);
    return true;
}

// ---- calendar ----

std::chrono::year_month shown_month{std::chrono::year{2000}, std::chrono::month{1}};
std::vector<CalDay> days;
Cal* cal = nullptr;

// The days of the shown month and the weekday (0 Sunday) of its first.
int fill_month() {
    using namespace std::chrono;
    const auto last = year_month_day_last(shown_month.year(), month_day_last(shown_month.month()));
    const int count = static_cast<int>(static_cast<unsigned>(last.day()));
    // The vector's storage may move when a longer month follows a shorter one, so the calendar has
    // to be given days.data() again after each call, as on_cal_next does.
    days.assign(static_cast<std::size_t>(count), CalDay{});
    for (int i = 0; i < count; ++i) {
        // Four bytes are enough: two digits at most and the terminating null.
        std::snprintf(days[static_cast<std::size_t>(i)].text.data(), 4, "%d", i + 1);
        // The first day, the last day and those between get three different marks, so a test can
        // tell them apart: in a month of 30 days, i 0, i 29 and the rest.
        days[static_cast<std::size_t>(i)].mark = i == 0 ? '~' : i == count - 1 ? 7 : 127;
    }
    // The 1st of January 2000 was a Saturday, so that month gives 6.
    return static_cast<int>(weekday(sys_days(shown_month / 1)).c_encoding());
}

void on_cal_choose(Widget*, void*, void* call) {
    auto* d = static_cast<CalData*>(call);
    // current counts from 0, and the numbers are not padded: current 0 in January 2000 logs "day
    // 2000-1-1".
    log_line("day " + std::to_string(static_cast<int>(shown_month.year())) + "-" +
             std::to_string(static_cast<unsigned>(shown_month.month())) + "-" + std::to_string(d->current + 1));
}

void on_cal_next(Widget*, void*, void*) {
    // Adding a month carries into the year, so December 2023 is followed by January 2024.
    shown_month += std::chrono::months{1};
    const int first = fill_month();
    kvlCalChangeDisplay(cal, static_cast<int>(days.size()), days.data(), first, -1);
    log_line("rows " + std::to_string(cal->win->view_rows));
}

void build_cal(int year, unsigned month) {
    shown_month = std::chrono::year{year} / std::chrono::month{month};
    const int first = fill_month();
    Frame* f = screen_frame(kCalTitle);
    cal = kvlCreateCal(f, 0, 0, 2, 4, static_cast<int>(days.size()), days.data(), first, true);
    kvlAddCallback(cal, cr_choose, on_cal_choose, nullptr);
    BarItemDesc items[] = {{kNextLabel, nullptr, nullptr, on_cal_next, 1, 0, 0}, {kQuitLabel, nullptr, nullptr, on_quit, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 2);
    (void)kvlRealizeWidget(f);
    log_line("rows " + std::to_string(cal->win->view_rows));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    log_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0600);
    msguseuiargs();
    // kvlmessages is a bare pointer into what catalogue owns, so catalogue must stay in scope
    // while widgets are in use. std::exit in on_quit does not unwind main, so it holds there too.
    auto catalogue = msggetmessages(1, argv[2]);
    kvlmessages = catalogue.get();
    if (kvlWidgetInit() != 0) return 3;
    if (mode == "list") build_list();
    else if (mode == "dir" && argc == 5 && build_dir(std::atoi(argv[4]))) {
    } else if (mode == "cal" && argc == 6) build_cal(std::atoi(argv[4]), static_cast<unsigned>(std::atoi(argv[5])));
    else return 2;
    // Written once the screen has been built, so a test that waits for this line can start sending
    // keys.
    log_line("ready");
    const int rc = kvlMainLoop();
    log_line("input ended " + std::to_string(rc));
    win_quit();
    return 0;
}
