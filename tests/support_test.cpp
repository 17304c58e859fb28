// The support layer: lists, strings, log, allocation, raw I/O, type registry.
#include <pelxamesh/pelxamesh.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

// Copies the list into a std::vector so that EXPECT_EQ can compare and print whole contents; this
// relies on begin() and end() forming a contiguous range.
std::vector<int> contents(const ZnDArray<int>& list)
{
    return std::vector<int>(list.begin(), list.end());
}

ZnDArray<int> listOf(std::initializer_list<int> values)
{
    ZnDArray<int> list;
    for (int v : values) list.append(v);
    return list;
}

TEST(DArray, CapacityGrowsByHalfTheCount)
{
    // Appending one entry at a time: max(1.5 x count, count + 1).
    const int expected[] = {1, 2, 3, 4, 6, 6, 9, 9, 9, 13, 13, 13, 13, 19};
    ZnDArray<int> list;
    // Trace of the rule: with 4 entries in capacity 4, the fifth append needs max(6, 5) = 6. With
    // 9 entries in capacity 9, the tenth needs max(13, 10) = 13, because 13.5 is truncated.
    for (int i = 0; i < (int)(sizeof expected / sizeof expected[0]); ++i) {
        list.append(i);
        EXPECT_EQ(list.capacity(), expected[i]) << "after " << i + 1 << " appends";
    }
    // Appending more than half the count at once takes exactly what is needed.
    int many[20] = {};
    // The list holds 14 entries in capacity 19 and now needs 34. Half again (21) falls short, so
    // the new capacity is exactly 34.
    list.append(many, 20);
    EXPECT_EQ(list.size(), 34);
    EXPECT_EQ(list.capacity(), 34);
}

// The list is 0..4. pos is the insertion point, srcIndex is where the copied run starts inside the
// same list, n is how many entries are copied, and expected is the resulting contents.
struct SelfInsertCase {
    int pos, srcIndex, n;
    std::vector<int> expected;
};

// gtest finds this overload and uses it to name a failing parameter readably instead of dumping
// its bytes.
void PrintTo(const SelfInsertCase& c, std::ostream* os)
{
    *os << "pos " << c.pos << " from " << c.srcIndex << " n " << c.n;
}

class DArraySelfInsert : public ::testing::TestWithParam<SelfInsertCase> {};

TEST_P(DArraySelfInsert, SourceInsideOwnStorageIsFoundAfterTheMove)
{
    const SelfInsertCase& c = GetParam();
    // A full list, so the insertion also reallocates the storage under the source.
    ZnDArray<int> list = listOf({0, 1, 2, 3, 4});
    ZnDArray<int> full;
    full = list;
    ASSERT_EQ(full.capacity(), full.size());
    // The source pointer points into full's own storage, which the insert both shifts and
    // replaces. For example, pos 2, srcIndex 1, n 3 copies {1,2,3} in front of the old 2, giving
    // 0,1,1,2,3,2,3,4.
    full.insert(c.pos, full.begin() + c.srcIndex, c.n);
    EXPECT_EQ(contents(full), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DArraySelfInsert,
    ::testing::Values(SelfInsertCase{1, 3, 2, {0, 3, 4, 1, 2, 3, 4}},         // source above the point
                      SelfInsertCase{2, 0, 2, {0, 1, 0, 1, 2, 3, 4}},         // source below the point
                      SelfInsertCase{2, 1, 3, {0, 1, 1, 2, 3, 2, 3, 4}},      // source straddles it
                      SelfInsertCase{5, 0, 5, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}},  // the whole list at the end
                      SelfInsertCase{0, 4, 1, {4, 0, 1, 2, 3, 4}}));          // last entry to the front

TEST(DArray, AssignmentGrowsToTheLargerOfHalfAgainAndTheSourceCount)
{
    ZnDArray<int> target = listOf({1, 2, 3, 4});
    ASSERT_EQ(target.capacity(), 4);
    // The target has capacity 4 and must take 5 entries, so it grows to max(1.5 x 4, 5) = 6.
    target = listOf({1, 2, 3, 4, 5});
    EXPECT_EQ(target.capacity(), 6);  // 1.5 x 4
    ZnDArray<int> small = listOf({7});
    target = small;
    EXPECT_EQ(contents(target), std::vector<int>{7});
    EXPECT_EQ(target.capacity(), 6);  // never shrinks
    std::vector<int> ten(10);
    std::iota(ten.begin(), ten.end(), 0);
    ZnDArray<int> source;
    source.append(ten.data(), 10);
    // Ten entries do not fit the capacity of 6, and the test expects exactly the source count, 10.
    target = source;
    EXPECT_EQ(target.capacity(), 10);  // more than 1.5 x 1
    EXPECT_EQ(contents(target), ten);
}

TEST(DArray, RemoveMovesLaterEntriesDownAndKeepsStorage)
{
    ZnDArray<int> list = listOf({0, 1, 2, 3});
    int capacity = list.capacity();
    // Removing index 1 moves 2 and 3 down one place. An index past the end changes nothing.
    list.remove(1);
    list.remove(7);  // out of range: nothing
    EXPECT_EQ(contents(list), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(list.capacity(), capacity);
    // find gives the index of the first matching entry, or -1 when none matches.
    EXPECT_EQ(list.find(3), 2);
    EXPECT_EQ(list.find(1), -1);
}

TEST(String, AppendsFormatsAndHandsOver)
{
    ZnString s;
    EXPECT_STREQ(s.getString(), "");
    s += "abc";
    // Appending a null pointer leaves the text unchanged.
    s += nullptr;
    // The length argument limits the copy, so only "de" is taken from "defgh".
    s.append("defgh", 2);
    EXPECT_STREQ(s.getString(), "abcde");
    std::string long_text(5000, 'x');
    // printf replaces the existing text rather than appending to it: the length becomes 5000 + 3
    // and "abcde" is gone. It returns the new text.
    EXPECT_STREQ(s.printf("%s-%d", long_text.c_str(), 42), (long_text + "-42").c_str());
    EXPECT_EQ(s.length(), long_text.size() + 3);
    // release hands the character block to the caller, who frees it with free(); the string is
    // left empty.
    char* taken = s.release();
    EXPECT_EQ(strlen(taken), long_text.size() + 3);
    free(taken);
    EXPECT_STREQ(s.getString(), "");
}

// A failure's text may mark what failed, so that callers that name it their
// own way take the reason alone; the mark goes with copies, not to new texts.
TEST(String, MarksWhatFailedApartFromTheReason)
{
    ZnString why;
    // fail stores the error kind and formats the text. Until a subject is marked, reason() is the
    // whole text.
    why.fail(PelxaMeshErrorKind::IO, "array V (@1) of a: b.pxm: %s", "Input/output error");
    EXPECT_STREQ(why.reason(), why.getString());
    // Marking the first 24 characters as the subject makes reason() skip them and the following ":
    // ", leaving only the cause.
    why.setSubject(strlen("array V (@1) of a: b.pxm"));
    EXPECT_STREQ(why.reason(), "Input/output error");
    ZnString copy(why), assigned;
    assigned = why;
    EXPECT_STREQ(copy.reason(), "Input/output error");
    EXPECT_STREQ(assigned.reason(), "Input/output error");
    EXPECT_EQ(assigned.kind(), PelxaMeshErrorKind::IO);
    why.printf("something else");
    EXPECT_STREQ(why.reason(), "something else");
    why.setSubject(100);  // longer than the text: no mark
    EXPECT_STREQ(why.reason(), "something else");
}

struct LogEntry {
    int level;
    std::string category, text;
};

// The sink callback receives the user pointer given to setSink and uses it to reach the vector
// being filled.
void collect(int level, const char* category, const char* text, void* user)
{
    static_cast<std::vector<LogEntry>*>(user)->push_back({level, category, text});
}

TEST(Log, SinkReceivesEntriesUntilReset)
{
    std::vector<LogEntry> entries;
    ZnLogFile::theLogInstance().setSink(collect, &entries);
    ZnLogFile::theLogInstance().tracef(3, "PelxaMesh", "%s (%s, line %d)", "message", "input", 7);
    // With no sink set, entries go to stderr as "category: text" plus a newline; the level is not
    // printed.
    ZnLogFile::theLogInstance().setSink(nullptr, nullptr);
    testing::internal::CaptureStderr();
    ZnLogFile::theLogInstance().tracef(2, "Cat", "to %s", "stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cat: to stderr\n");
    // Only the entry logged before the reset reached the sink.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 3);
    EXPECT_EQ(entries[0].category, "PelxaMesh");
    EXPECT_EQ(entries[0].text, "message (input, line 7)");
}

TEST(Memory, LargeBlocksAreHugePageAlignedAndFreeable)
{
    void* small = znmalloc(100);
    // A zero-byte request still yields a block that free() accepts.
    void* none = znmalloc(0);
    void* big = znmalloc(size_t(3) << 20);
    EXPECT_NE(none, nullptr);
    // A 3 MiB request is aligned to a 2 MiB boundary, and the memset proves the whole block is
    // writable.
    EXPECT_EQ((uintptr_t)big % (size_t(2) << 20), 0u);
    memset(big, 1, size_t(3) << 20);
    // The grown block, like every block from znmalloc, is released with plain free().
    big = znrealloc(big, size_t(5) << 20);
    free(small);
    free(none);
    free(big);
}

TEST(Memory, ExhaustionRaisesTheMemoryException)
{
    // A request this large cannot be met, so znmalloc throws instead of returning null.
    EXPECT_THROW(znmalloc(SIZE_MAX / 2), ZnMemoryException);
    void* block = znmalloc(16);
    EXPECT_THROW(znrealloc(block, SIZE_MAX / 2), ZnMemoryException);
    free(block);  // untouched by the failed resize
    // The same failure can be caught as the base ZnException, whose message names the failed
    // allocation.
    try {
        znmalloc(SIZE_MAX / 2);
    } catch (const ZnException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot allocate"), std::string::npos);
    }
}

TEST(RawData, ReadsEverythingUpToEndOfFile)
{
    FILE* fp = tmpfile();
    std::vector<unsigned char> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (unsigned char)(i * 7);
    // fwrite counts items, not bytes: 25000 items of 4 bytes each.
    ASSERT_EQ(ZnRawData::fwrite(bytes.data(), 4, bytes.size() / 4, fp), bytes.size() / 4);
    fflush(fp);
    int fd = fileno(fp);
    lseek(fd, 0, SEEK_SET);
    std::vector<unsigned char> back(bytes.size() + 10);
    // The buffer is 10 bytes larger than the file, so read stops at end of file and returns the
    // 100000 bytes actually read.
    EXPECT_EQ(ZnRawData::read(fd, back.data(), (int64_t)back.size()), (int64_t)bytes.size());
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    // At end of file and on an invalid descriptor, read returns 0 rather than a negative value.
    EXPECT_EQ(ZnRawData::read(fd, back.data(), 10), 0);
    EXPECT_EQ(ZnRawData::read(-1, back.data(), 10), 0);
    fclose(fp);
}

TEST(Mutex, RecursiveMutexCanBeRetaken)
{
    // A recursive mutex lets the holding thread take it again and needs one unlock for each take;
    // a plain mutex refuses tryLock while it is held.
    ZnMutex recursive(true);
    recursive.lock();
    EXPECT_TRUE(recursive.tryLock());
    recursive.unlock();
    recursive.unlock();
    ZnMutex plain;
    plain.lock();
    EXPECT_FALSE(plain.tryLock());
    plain.unlock();
}

class Widget : public ZnTypedObject {
public:
    static const ZnTypeInfo* getClassTypeId()
    {
        // The record is built on the first call, with ZnTypedObject's record as its parent and
        // create as its factory.
        static ZnTypeInfo record("TestWidget", &Widget::create, ZnTypedObject::getClassTypeId(), nullptr);
        return &record;
    }
    const ZnTypeInfo* getTypeId() const override { return getClassTypeId(); }
    static ZnTypedObject* create() { return new Widget; }
};

TEST(TypeRegistry, RecordsKnowParentsFactoriesAndNames)
{
    const ZnTypeInfo* widget = Widget::getClassTypeId();
    EXPECT_EQ(ZnTypeInfo::find("TestWidget"), widget);
    EXPECT_EQ(widget->getParent(), ZnTypedObject::getClassTypeId());
    EXPECT_STREQ(ZnTypedObject::getClassTypeId()->getName(), "ZnTypedObject");
    ZnTypedObject* made = widget->createInstance();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getTypeId(), widget);
    EXPECT_TRUE(made->isOfType(ZnTypedObject::getClassTypeId()));
    delete made;
    // ZnTypedObject's record has no factory, so createInstance yields nullptr.
    EXPECT_EQ(ZnTypedObject::getClassTypeId()->createInstance(), nullptr);  // abstract
    {
        int before = ZnTypeInfo::numTypes();
        ZnTypeInfo temporary("TestTemporary", nullptr, widget, nullptr);
        EXPECT_EQ(ZnTypeInfo::numTypes(), before + 1);
        EXPECT_EQ(ZnTypeInfo::getType(before), &temporary);  // newest last
        EXPECT_TRUE(temporary.isDerivedFrom(ZnTypedObject::getClassTypeId()));
        EXPECT_FALSE(widget->isDerivedFrom(&temporary));
    }
    EXPECT_EQ(ZnTypeInfo::find("TestTemporary"), nullptr);
    EXPECT_EQ(ZnTypeInfo::find("NoSuchType"), nullptr);
}

TEST(PrimType, TablesAndSafeLookups)
{
    // Indexed by type code 0 to 7. sizeOf answers 0 and nameOf answers nullptr for codes outside
    // that range.
    const int sizes[] = {1, 2, 4, 4, 8, 8, 1, 2};
    for (int t = 0; t < ZnPrimType::NUM_TYPES; ++t) {
        EXPECT_EQ(ZnPrimType::primTypeSize[t], sizes[t]);
        EXPECT_EQ(ZnPrimType::sizeOf(t), sizes[t]);
    }
    EXPECT_EQ(ZnPrimType::sizeOf(8), 0);
    EXPECT_EQ(ZnPrimType::sizeOf(-1), 0);
    EXPECT_EQ(ZnPrimType::nameOf(99), nullptr);
    EXPECT_STREQ(ZnPrimType::nameOf(7), "ushort");
    // ZnPrimType converts both from and to a plain int.
    ZnPrimType t = 4;
    int code = t;
    EXPECT_EQ(code, 4);
}

}  // namespace
