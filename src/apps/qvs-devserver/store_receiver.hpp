// A store request taken in as it arrives: its head (up to the data block,
// which holds the skin and the file name) is read as any request is, the
// Base64 of the data is decoded a piece at a time into the skin's pending
// file, and the rest of the message is checked once it has come. Memory
// stays at a piece or two, whatever the size of the file; a store that
// fails, or never ends, leaves nothing behind.
#pragma once

#include "apps/qvs-devserver/command_forms.hpp"
#include "apps/qvs-devserver/request_forms.hpp"
#include "apps/qvs-devserver/skin_store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelter::devserver {

// The start of a store message, up to and including the "[" that opens
// its data block.
struct StoreHead {
    std::string text;
};

// The head of a store request at the start of `buffered` (a message not yet
// whole), when it is there complete and well-formed; nullopt otherwise,
// and the message is read whole as any other.
std::optional<StoreHead> find_store_head(const RequestForms& requests, const std::vector<CommandForm>& commands,
                                         std::string_view buffered);

// How a streamed store ended: the request and command as parsed from the
// message without its data, and the store's own result.
struct StoreOutcome {
    bool too_large = false;  // the file passed the server's limit
    std::expected<Request, RequestError> request = std::unexpected(RequestError{});
    std::expected<Command, std::string> command = std::unexpected(std::string());
    std::uint64_t data_bytes = 0;  // the data block's length, as a whole message would show it
    std::expected<void, std::string> stored{};
    std::string text;  // the message without its data: `command` points into it
};

class StoreReceiver {
public:
    StoreReceiver(SkinStore& store, const RequestForms& requests, const std::vector<CommandForm>& commands,
                  StoreHead head, std::uint64_t max_file_bytes);

    // Takes bytes of the message after its head; returns how many it took,
    // fewer than given once the message's zero byte is among them (taken
    // too): the rest belongs to the next message.
    std::size_t take(std::string_view bytes);
    bool ended() const { return ended_; }

    // Once ended: checks the whole request and puts the file in place when
    // everything holds.
    StoreOutcome finish();

private:
    enum class Part { Data, Entity, Tail, Skipping };
    void take_data_byte(char c);
    void take_entity_byte(char c);
    void take_decoded(char c);
    void feed_symbol(unsigned char c);
    void flush_piece();
    std::optional<std::string> base64_fault_at_end() const;

    SkinStore& store_;
    const RequestForms& requests_;
    const std::vector<CommandForm>& commands_;
    StoreHead head_;
    std::uint64_t max_file_bytes_;
    std::optional<SkinFileUpload> upload_;
    std::string upload_error_;  // why there is no upload, from its start
    Part part_ = Part::Data;
    bool ended_ = false;
    bool data_closed_ = false;  // by "]": the tail follows it
    std::string entity_;        // an entity reference being read, from its "&"
    std::optional<std::string> xml_fault_;
    std::optional<std::string> base64_fault_;
    std::optional<std::string> write_fault_;
    bool too_large_ = false;
    std::string tail_;
    std::uint64_t data_bytes_ = 0;
    // The Base64 decoder: symbols so far (white space aside), "=" seen, the
    // quantum being filled, the last symbol and its offset.
    std::uint64_t symbols_ = 0;
    std::uint64_t padding_ = 0;
    std::uint32_t quantum_ = 0;
    int quantum_fill_ = 0;
    unsigned char last_ = 'A';
    std::uint64_t last_offset_ = 0;
    std::uint64_t file_bytes_ = 0;
    Bytes piece_;
};

}  // namespace pelter::devserver
