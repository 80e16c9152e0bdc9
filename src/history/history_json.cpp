// vorex -- the flash history's record as one line of JSON (nlohmann/json).
#include <cmath>
#include <nlohmann/json.hpp>

#include "history/flash_history.h"
#include "rarud_OPA.h"

namespace flash_history {
namespace {

/// Step times are written to the millisecond.
constexpr double k_milliseconds = 1000.0;

using json = nlohmann::ordered_json;

template <typename Value>
json or_null(const std::optional<Value>& value) {
    return value ? json(*value) : json(nullptr);
}

json hex_id_or_null(const std::optional<uint32_t>& id) {
    return id ? json(fmt_text("%04x", *id)) : json(nullptr);
}

const char* outcome_name(outcome result) {
    switch (result) {
        case outcome::whole:
            return "whole";
        case outcome::written:
            return "written";
        case outcome::failed:
            return "failed";
        case outcome::begun:
            return "begun";
        case outcome::refused:
            break;
    }
    return "refused";
}

json step_json(const step& s) {
    json out;
    out["tool"] = s.tool;
    if (s.signal) {
        out["signal"] = *s.signal;
    } else {
        out["exit_status"] = or_null(s.exit_status);
    }
    if (s.error) {
        out["error"] = *s.error;
    }
    if (s.sha256) {
        out["sha256"] = *s.sha256;
    }
    out["seconds"] = std::round(s.seconds * k_milliseconds) / k_milliseconds;
    return out;
}

}  // namespace

std::string json_line(const record& rec) {
    const auto text_or_null = [](const std::string& value) {
        return value.empty() ? json(nullptr) : json(value);
    };
    json out;
    out["time"] = text_or_null(rec.time);
    out["run"] = rec.run;
    out["vorex"] = rec.vorex;
    out["mode"] = rec.mode;
    out["package_dir"] = text_or_null(rec.package_dir);
    out["address"] = or_null(rec.address);
    out["vendor"] = hex_id_or_null(rec.vendor);
    out["device"] = hex_id_or_null(rec.device);
    out["subsystem_vendor"] = hex_id_or_null(rec.subsystem_vendor);
    out["subsystem_device"] = hex_id_or_null(rec.subsystem_device);
    out["card_type"] = or_null(rec.card_type);
    out["mac"] = or_null(rec.mac);
    out["hfi"] = or_null(rec.hfi);
    out["entry"] = or_null(rec.entry);
    out["from"] = or_null(rec.from);
    out["to"] = or_null(rec.to);
    out["images"] = json::array();
    for (const image& file : rec.images) {
        out["images"].push_back(json{
            {"name", file.name}, {"size", or_null(file.size)}, {"sha256", or_null(file.sha256)}});
    }
    out["steps"] = json::array();
    for (const step& s : rec.steps) {
        out["steps"].push_back(step_json(s));
    }
    out["result"] = outcome_name(rec.result);
    switch (rec.result) {
        case outcome::written:
            out["read_back"] = or_null(rec.read_back);
            break;
        case outcome::failed:
            out["failed_step"] = or_null(rec.failed_step);
            if (rec.reason) {
                out["reason"] = *rec.reason;
            }
            break;
        case outcome::refused:
            out["reason"] = or_null(rec.reason);
            break;
        case outcome::whole:
        case outcome::begun:
            break;
    }
    // No indent: one line (line ends inside texts are escaped). Bytes that
    // are not UTF-8 (a file name, a directory) are replaced, never thrown at.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace flash_history
