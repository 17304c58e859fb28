#include <pelxamesh/mesh.h>

#include <stdio.h>
#include <string.h>

namespace {

bool startsWith(const char* at, const char* end, const char* word)
{
    size_t n = strlen(word);
    return (size_t)(end - at) >= n && memcmp(at, word, n) == 0;
}

// The line as a message can show it: quoted, control and non-ASCII bytes
// escaped, cut after a readable length.
std::string shownLine(const char* at, const char* end)
{
    const size_t kShown = 60;
    std::string text = "\"";
    size_t shown = 0;
    for (; at < end && *at != '\n'; ++at) {
        const unsigned char c = (unsigned char)*at;
        if (c == '\r' && (at + 1 == end || at[1] == '\n')) break;
        if (shown >= kShown) {
            text += "...";
            break;
        }
        if (c == '"' || c == '\\') {
            text += '\\';
            text += (char)c;
        } else if (c >= 0x20 && c < 0x7f) {
            text += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
        ++shown;
    }
    return text + "\"";
}

}  // namespace

std::string PelxaMesh::notPelxaMeshReason(const void* start, size_t length)
{
    const char* at = static_cast<const char*>(start);
    const char* end = at + (start ? length : 0);
    if (at == end) return "not a PelxaMesh file (it is empty)";
    const char* first = nullptr;  // the first line that is not blank, as the message shows it
    while (at < end) {
        // The magic line's '#' stands in the first column; blanks, tabs and
        // newlines may come between it and the word.
        if (*at == '#') {
            const char* word = at + 1;
            while (word < end && (*word == ' ' || *word == '\t' || *word == '\n')) ++word;
            if (startsWith(word, end, "PelxaMesh") || startsWith(word, end, "KorvaGrid")) return std::string();
            if (word == end) return std::string();  // cut off where the word may follow
        }
        const char* content = at;
        while (content < end && (*content == ' ' || *content == '\t' || *content == '\r' || *content == '\f'))
            ++content;
        const char* next = (const char*)memchr(at, '\n', (size_t)(end - at));
        if (!first && content < end && *content != '\n') first = content;
        if (content < end && *content != '\n' && *content != '#')
            return "not a PelxaMesh file (its first line is " + shownLine(first, end) + ")";
        if (!next) break;
        at = next + 1;
    }
    return std::string();
}
