/*
 * Encrypts and decrypts settings passwords with AES-256-GCM through OpenSSL's EVP interface and
 * wraps the result as prefixed base64 text. Protect draws a fresh random nonce, seals the password
 * with SealAesGcm, puts the nonce in front and base64-encodes the whole after the prefix.
 * Unprotect reverses those steps, passing plain values through unchanged and returning nothing
 * when decoding or the tag check fails. ProtectedLength predicts the length of Protect's output,
 * so callers can set limits without encrypting.
 */
#include "app/settings/passwordcipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace quorel {
namespace {

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

TCipherCtx NewCtx()
{
    TCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        throw std::runtime_error("cipher context unavailable");
    return ctx;
}

}  // namespace

std::vector<uint8_t> SealAesGcm(const TPasswordKey& Key, const std::vector<uint8_t>& Nonce, const std::string& Plain)
{
    auto ctx = NewCtx();
    // GCM cipher text is as long as the plain text, so this holds the cipher text with room for
    // the tag after it.
    std::vector<uint8_t> out(Plain.size() + kPasswordTagBytes);
    int len = 0;
    int total = 0;
    // The cipher is chosen first and the key and nonce given in a second init call, because the
    // nonce length must be set between the two.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(Nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Key.data(), Nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const uint8_t*>(Plain.data()),
                          int(Plain.size())) != 1)
        throw std::runtime_error("password encryption failed");
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kPasswordTagBytes), out.data() + total + len) != 1)
        throw std::runtime_error("password encryption failed");
    total += len;
    out.resize(size_t(total) + kPasswordTagBytes);
    return out;
}

std::optional<std::string> OpenAesGcm(const TPasswordKey& Key, const std::vector<uint8_t>& Nonce,
                                      const std::vector<uint8_t>& Sealed)
{
    // Input shorter than a tag, or an empty nonce, cannot be a sealed value.
    if (Sealed.size() < kPasswordTagBytes || Nonce.empty())
        return std::nullopt;
    const size_t cipherBytes = Sealed.size() - kPasswordTagBytes;
    auto ctx = NewCtx();
    std::string plain(cipherBytes, '\0');
    // The tag is the last kPasswordTagBytes bytes; everything before it is cipher text.
    std::vector<uint8_t> tag(Sealed.end() - std::ptrdiff_t(kPasswordTagBytes), Sealed.end());
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(Nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Key.data(), Nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, Sealed.data(), int(cipherBytes)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kPasswordTagBytes), tag.data()) != 1)
        return std::nullopt;
    int last = 0;
    // Fails when the tag does not match, so a wrong key or altered bytes yield nothing rather than
    // garbage.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &last) != 1)
        return std::nullopt;
    plain.resize(size_t(len) + size_t(last));
    return plain;
}

std::string Base64Encode(const std::vector<uint8_t>& Data)
{
    // Four characters for every three bytes, rounded up, plus one for the terminator
    // EVP_EncodeBlock writes; 38 bytes need 52 characters plus 1.
    std::string out(4 * ((Data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Data.data(), int(Data.size()));
    out.resize(size_t(n));
    return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(const std::string& Text)
{
    if (Text.size() % 4 != 0)
        return std::nullopt;
    // Whitespace and line breaks are rejected as well, so callers must trim the text first.
    for (char c : Text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return std::nullopt;
    std::vector<uint8_t> out(Text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(Text.data()), int(Text.size()));
    if (n < 0)
        return std::nullopt;
    // The block decoder counts the padding as zero bytes.
    size_t size = size_t(n);
    // A final block with two '=' comes back from the decoder as 3 bytes; both checks fire and
    // leave 1.
    if (!Text.empty() && Text.back() == '=')
        --size;
    if (Text.size() > 1 && Text[Text.size() - 2] == '=')
        --size;
    out.resize(size);
    return out;
}

bool TPasswordCipher::IsProtected(const std::string& Value)
{
    return Value.rfind(kProtectedPrefix, 0) == 0;
}

size_t TPasswordCipher::ProtectedLength(size_t PasswordBytes)
{
    const size_t bytes = kPasswordNonceBytes + PasswordBytes + kPasswordTagBytes;
    // A 10-byte password gives 12 + 10 + 16 = 38 bytes, which is 52 base64 characters plus the
    // prefix length.
    return std::string_view(kProtectedPrefix).size() + 4 * ((bytes + 2) / 3);
}

std::string TPasswordCipher::Protect(const std::string& Password) const
{
    if (Password.empty())
        return {};
    std::vector<uint8_t> nonce(kPasswordNonceBytes);
    if (RAND_bytes(nonce.data(), int(nonce.size())) != 1)
        throw std::runtime_error("no random numbers for the password nonce");
    // The nonce goes first so that Unprotect can split it off by its fixed length.
    std::vector<uint8_t> data = nonce;
    const auto sealed = SealAesGcm(FKey, nonce, Password);
    data.insert(data.end(), sealed.begin(), sealed.end());
    return kProtectedPrefix + Base64Encode(data);
}

std::optional<std::string> TPasswordCipher::Unprotect(const std::string& Value) const
{
    if (!IsProtected(Value))
        return Value;
    const auto data = Base64Decode(Value.substr(std::string(kProtectedPrefix).size()));
    if (!data || data->size() < kPasswordNonceBytes + kPasswordTagBytes)
        return std::nullopt;
    const std::vector<uint8_t> nonce(data->begin(), data->begin() + kPasswordNonceBytes);
    const std::vector<uint8_t> sealed(data->begin() + kPasswordNonceBytes, data->end());
    return OpenAesGcm(FKey, nonce, sealed);
}

}  // namespace quorel
