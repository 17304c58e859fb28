/*
 * Draws a 30-cell bar with percentage and MiB counts on standard error from the library's progress
 * callback, registered by the constructor only above kThreshold bytes on a terminal; the
 * destructor clears the handler and erases any drawn line.
 */
#include "progress.h"

#include <stdio.h>
#include <unistd.h>

namespace tool {

ProgressBar::ProgressBar(const char* verb, const std::string& name, int64_t size)
    : verb_(verb), name_(name), listening_(false), shown_(false), percent_(-1)
{
    listening_ = size > kThreshold && isatty(STDERR_FILENO);
    if (listening_) PelxaMesh::setProgressHandler(&ProgressBar::update, this);
}

ProgressBar::~ProgressBar()
{
    PelxaMesh::setProgressHandler(nullptr, nullptr);
    erase();
}

bool ProgressBar::update(int64_t done, int64_t expected, void* user)
{
    ProgressBar* bar = static_cast<ProgressBar*>(user);
    if (expected <= 0) return true;
    // Completion erases the bar instead of drawing a full one.
    if (done >= expected) {
        bar->erase();
        return true;
    }
    // percent_ starts at -1, so the first call always draws; e.g. 48 of 64 MiB gives 75% and 22 of
    // 30 cells.
    int percent = (int)(done * 100 / expected);
    if (percent == bar->percent_) return true;  // redrawn only when it moves
    bar->percent_ = percent;
    const int width = 30;
    int filled = (int)(done * width / expected);
    char cells[width + 1];
    for (int i = 0; i < width; ++i) cells[i] = i < filled ? '#' : '.';
    cells[width] = '\0';
    fprintf(stderr, "\r%s %s [%s] %3d%% (%lld of %lld MiB)", bar->verb_, bar->name_.c_str(), cells, percent,
            (long long)(done >> 20), (long long)(expected >> 20));
    fflush(stderr);
    bar->shown_ = true;
    return true;
}

void ProgressBar::erase()
{
    if (!shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
}

}  // namespace tool
