// The help viewer: a full-screen frame showing a help topic with its
// references; choosing a reference stacks a viewer of the topic it leads
// to.  In help-editing mode the viewer also exports a topic to a text file,
// imports it back and assigns the targets of references.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "char/widgets/helpfile.h"

// The procedure of every Help button: opens a viewer on the topic given as
// client data (an integer in the pointer).
void hlphelp(Widget* w, void* topic, void* call);
// The client data of a Help button: its topic number in the pointer.
inline void* help_topic_client(int topic) noexcept { return reinterpret_cast<void*>(static_cast<std::intptr_t>(topic)); }

struct HelpScreen;
// Builds and shows a viewer of `topic` over its parent viewer (or none).
HelpScreen* hlpbuildscreen(int topic, HelpScreen* parent);
// The viewer's bar: mode 1 creates it, any other mode replaces its items.
void hlpbuildbar(int mode, Frame* frame, HelpScreen* screen);

// The export text of a topic: its two titles on a line each, then its text
// with every reference written as "~H" text "~" target short title "~".
[[nodiscard]] std::string hlpexporttext(int topic, const std::vector<HelpRef>& refs, const std::string& text);
// Writes it to an open file; false when the write fails.
bool hlpexportscreen(int fd, int topic, const std::vector<HelpRef>& refs, const std::string& text);
// The topic an export text describes; `lookup` finds a topic by its short
// title (-1 when none has it).
[[nodiscard]] HelpRecord hlpparseexport(std::string_view data, const std::function<int(const std::string&)>& lookup);
