// The window library: what a terminal can do comes from a description file;
// overlapping windows are drawn into memory; the screen update sends the
// terminal only the cells that differ from what it shows; keys are read and
// converted through the description's key table.
//
// The library is single-threaded and keeps one terminal per process: its
// state lives in the globals below, which the widget toolkit reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A cell: the low byte is the character (128 + i draws graphic character i
// of the description), the high byte the display attribute (0 normal).
using cell_t = std::uint16_t;
inline constexpr cell_t blank_cell = ' ';
inline constexpr int max_cols = 80;  // the screen update's tables
inline constexpr int max_rows = 24;
inline constexpr int max_windows = 255;

// ---- terminal description ------------------------------------------------

// A print format converted from the description's addressing or motion
// texts: literal bytes, and numbers printed as one raw byte or in decimal.
struct PrintFormat {
    enum class Kind : std::uint8_t { literal, raw, decimal };
    struct Op {
        Kind kind = Kind::literal;
        std::string text;  // literal bytes
        int width = 0;     // decimal: at least this many digits
    };
    std::vector<Op> ops;
    [[nodiscard]] bool empty() const { return ops.empty(); }
    // Prints the format with numbers a and b (a raw or decimal op takes
    // the next number in turn; missing numbers print as 0).
    [[nodiscard]] std::string print(int a, int b = 0) const;
};

struct AttrRow {
    std::string on, off;
    std::uint8_t before = 0, after = 0, cover = 0;  // cells taken; cover level
};

struct KeyConv {
    std::string input, output, desc;
};

inline constexpr std::size_t max_keyconv = 100;
inline constexpr std::size_t max_keyseq = 79;  // input and output texts

struct TermDesc {
    std::int8_t size_x = 0, size_y = 0;
    std::uint8_t lc_scrolls = 0;
    std::string init_seq, term_seq, init_proc, term_proc, init_stty;
    PrintFormat mov_cur;
    int strange_term = 0, xplus_const = 0, yplus_const = 0, cur_order = 0;
    PrintFormat go_upx, go_dnx, go_rtx, go_lftx;
    std::string go_home, go_up, go_dn, go_rt, go_lft, go_nl;
    std::string do_eol, do_eos, do_cls, do_bs;
    std::string do_insline, do_delline, do_scroll, do_unscroll, do_pan, do_unpan;
    std::array<std::string, 127> gd_ary;
    std::array<AttrRow, 25> atrib_ary;
    std::string bad_atribs;
    std::vector<KeyConv> kc_ary;  // sorted by input; kc_sp is its size
    std::string kc_fary;
    std::array<std::string, 25> curstyle;
    std::uint8_t sp_rp = 0, sp_atrib = 0, sp_graph = 0;
    std::string sp_dest, sp_eol, sp_eop;
    std::array<std::string, 10> bel_ary;
};

extern TermDesc term;
extern std::string stty_orig;  // "stty -g" output saved at start
extern void (*quitprog)();

// Splits one description line into its fields, undoing the escapes.
[[nodiscard]] std::vector<std::string> desc_fields(std::string_view line);
// Reads a whole description text into `term`; false when it lacks both a
// cursor addressing and a home sequence, or has no usable size.
[[nodiscard]] bool read_description(std::string_view text);
// Converts a cursor addressing text (sets mov_cur, cur_order and the
// offsets) and a parametrised motion text.
void prepcurs(std::string_view text);
[[nodiscard]] PrintFormat linefix(std::string_view text);
// The description file to use (see win_init), or an empty text; `temp` is
// set when it is a generated file that must be removed after reading.
[[nodiscard]] std::string find_description(bool& temp, bool& hp);

// ---- windows ---------------------------------------------------------------

enum WinFlag : std::uint8_t {
    wf_boxed = 1,
    wf_autorefresh = 2,
    wf_noscroll = 4,
    wf_wraptop = 8,
    wf_wrapline = 16,
    wf_keepcursor = 32,
    wf_raise = 64,
};

enum UpdateState : std::uint8_t { us_clean = 0, us_marked = 1, us_all = 2, us_clear = 3 };

struct Window {
    std::uint8_t index = 0;  // stack index
    int buf_cols = 0, buf_rows = 0;
    int view_cols = 0, view_rows = 0;
    int scr_col = 0, scr_row = 0;
    int org_col = 0, org_row = 0;
    int cur_col = 0, cur_row = 0;
    std::uint8_t flags = 0, atr = 0, cstyle = 0;
    std::vector<cell_t> cells;
    std::uint8_t state = us_clean;
    std::vector<std::uint8_t> chmap;  // 1 bit per view cell, chmap_len bytes a row
    int chmap_len = 0;
    std::int32_t rotation = 0;

    cell_t& at(int col, int row) { return cells[static_cast<std::size_t>(row) * buf_cols + col]; }
    [[nodiscard]] int border() const { return (flags & wf_boxed) ? 1 : 0; }
};

extern std::array<std::unique_ptr<Window>, max_windows> win_stak;
extern int win_sp;
extern Window* def_win;
extern Window* curr_win;
extern std::unique_ptr<Window> main_win;  // what the terminal shows
extern std::vector<std::uint8_t> win_map;  // owner index per cell, +128 border
extern int win_dominant;
extern int tcp_x, tcp_y;  // terminal cursor, -1 lost

// Descriptors the library talks to the terminal through (0 and 1 unless a
// caller sets them before win_init).
extern int w_infd, w_outfd;

[[nodiscard]] int win_init(int border);
int win_quit();
[[noreturn]] void win_exit(int status);
void setquit(void (*proc)());
void hp_quit();
void std_default();
// Runs pending signal work (a termination asked for by a signal): the key
// reading calls it; so may any loop of the caller.
void win_sigpoint();

Window* win_make(int buf_cols, int buf_rows, int view_cols, int view_rows, int col, int row);
int fwkill(Window* w);
int fwtop(Window* w);
int fwbot(Window* w);
void fwmove(int col, int row, Window* w);
void fwamove(int col, int row, Window* w);
void fwsize(int cols, int rows, Window* w);
int fwbox(Window* w);
int fwunbox(Window* w);
int fwat(int col, int row, Window* w);
int fwpc(int c, Window* w);
int fwputs(std::string_view text, Window* w);
void fwsetatr(int attribute, int n, Window* w);
int fwcls(Window* w);  // 1, or 0 for a window not on the stack
void fwcle(Window* w);
void fwcll(Window* w);
void fwscroll(int n, Window* w);
void fwpan(int n, Window* w);
void fwinsline(Window* w);
void fwdelline(Window* w);
[[nodiscard]] int fwgp(int col, int row, Window* w);
void wu_dirpc(cell_t cell, Window* w);
void fwunwrap(Window* w);
[[nodiscard]] void* safealloc(std::size_t size);
// Attribute for the next characters written into w.
inline void fwatr(int attribute, Window* w) { w->atr = static_cast<std::uint8_t>(attribute); }

// ---- screen update ---------------------------------------------------------

void fwrefresh(Window* w);
void win_refresh();
void win_redo();
void fwsetcursor(Window* w);
void W_curmove(int col, int row);
void win_bell(int n);
int win_csset(int n);
int win_cspush(int n);
int win_cspop();
int wu_remap(int col, int row, int cols, int rows);
void wu_update(Window* w);
void w_fixmain();
void wu_clearscreen();
// Terminal shortcuts for a dominant window: true when the terminal did it.
enum class Shortcut { scroll, pan, insline, delline };
bool wu_shortcut(Shortcut op, int n, Window* w);
// The parts of wu_shortcut: whether the terminal can do it for w, and doing
// it (screen image shifted, sequences sent) without a refresh first.
[[nodiscard]] bool wu_can_shortcut(Shortcut op, int n, Window* w);
void wu_terminal_shift(Shortcut op, int n, Window* w);
// Puts a ring-rotated window's rows back in order without refreshing.
void wu_unwrap_cells(Window* w);
void wu_reset_update();  // forgets cursor-style and cookie state (start/quit)

// ---- output ----------------------------------------------------------------

void w_putc(int c);
void w_puts(std::string_view s);
void w_flush();

// ---- keyboard --------------------------------------------------------------

extern std::string w_replay_name, w_trace_name;  // set from -in and -out

[[nodiscard]] int fwqgc(Window* w);
[[nodiscard]] int fwgc(Window* w);
char* fwgets(char* buffer, std::size_t size, Window* w);
[[nodiscard]] int w_rgc();
int w_ungc(int key);
[[nodiscard]] int w_kbhit();
[[nodiscard]] inline int moreinp() { return w_kbhit(); }
[[nodiscard]] int doconv(int c);
[[nodiscard]] std::string win_kdsc(int key);
void w_keyboard_reset();  // closes the replay and trace files, drops state
