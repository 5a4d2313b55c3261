// SHA-256 and HMAC-SHA-256 against the published examples: FIPS 180-4's
// messages and RFC 4231's test cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sha256.h"

namespace {

std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t k = 0; k < n; k++) {
        s += digits[p[k] >> 4];
        s += digits[p[k] & 15];
    }
    return s;
}

std::string digest(const std::string &m)
{
    sha256_state s;
    sha256_init(&s);
    sha256_update(&s, m.data(), m.size());
    unsigned char out[sha256_size];
    sha256_final(&s, out);
    return hex(out, sizeof(out));
}

struct digest_case {
    const char *name;
    std::string message;
    const char *expected;
};

const std::vector<digest_case> digest_cases = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the length no longer fits the block, a second one is padded.
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // Either side of where the padding needs a second block (digests from
    // Python's hashlib).
    {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"119 a", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {"120 a", std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
};

TEST(sha256, gives_the_published_digests)
{
    for (auto &c : digest_cases)
        EXPECT_EQ(digest(c.message), c.expected) << c.name;
}

TEST(sha256, a_message_given_in_pieces_has_the_digest_of_the_whole)
{
    std::string m;
    for (int k = 0; k < 200; k++)
        m += char('a' + k % 26);
    std::string whole = digest(m);
    for (size_t cut = 0; cut <= m.size(); cut++) {
        sha256_state s;
        sha256_init(&s);
        sha256_update(&s, m.data(), cut);
        sha256_update(&s, m.data() + cut, m.size() - cut);
        unsigned char out[sha256_size];
        sha256_final(&s, out);
        ASSERT_EQ(hex(out, sizeof(out)), whole) << "cut at " << cut;
    }
}

struct hmac_case {
    const char *name;
    std::string key, data, expected;  // expected may be a leading part
};

const std::vector<hmac_case> hmac_cases = {
    {"1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"2: a key shorter than the output", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"4",
     "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"5: truncated to 128 bits", std::string(20, '\x0c'), "Test With Truncation",
     "a3b6167473100ee06e0c796c2955552b"},
    {"6: a key longer than a block", std::string(131, '\xaa'),
     "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"7: key and data longer than a block", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key "
     "needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

TEST(hmac_sha256, gives_the_published_codes)
{
    for (auto &c : hmac_cases) {
        unsigned char out[sha256_size];
        hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
        EXPECT_EQ(hex(out, sizeof(out)).substr(0, c.expected.size()), c.expected) << "RFC 4231 case " << c.name;
    }
}

}  // namespace
