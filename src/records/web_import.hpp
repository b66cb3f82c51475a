/*
 * Defines the plain structs that cross the JSON boundary when sounds are fetched from the web,
 * together with the tables the codec uses to convert them. A Record specialisation lists a
 * struct's JSON keys beside its member pointers, and a Tagged one gives the tags of a request
 * variant. Data comes in through the readers at the end, which hand back a Result, and answers
 * leave through the writers as strings. Those functions hold no logic of their own, so a change of
 * format is made in the tables.
 */
#pragma once
// Web sound import: search results, download and preview requests, and download answers.

#include "records/codec.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tsn::records {

struct WebLicense {
    std::string code;
    std::string name;
    // Two licences without a url compare equal here, since std::optional treats two empty values
    // as the same.
    std::optional<std::string> url;

    bool operator==(const WebLicense&) const = default;
};

// One search hit.
struct WebSoundDto {
    std::string source;
    std::string id;
    std::string title;
    // An absent duration is kept apart from a duration of 0.
    std::optional<double> duration;  // seconds
    std::string preview_url;
    std::string download_url;
    std::string page_url;
    std::optional<std::string> author;
    WebLicense license;
    std::optional<std::string> attribution;

    bool operator==(const WebSoundDto&) const = default;
};

// One page of search results; `sources` maps a source name to its status text.
struct WebSearchPage {
    std::vector<WebSoundDto> results;
    // std::map holds one status for each source name and iterates in name order, whatever order
    // the sources were added in.
    std::map<std::string, std::string> sources;

    bool operator==(const WebSearchPage&) const = default;
};

// C++ requires this specialisation, and those below, to be declared before anything instantiates
// Record for the same type. The readers and writers therefore have to stay after the tables.
template <>
struct Record<WebLicense> {
    static constexpr std::string_view name = "WebLicense";
    static auto fields() {
        using S = WebLicense;
        return std::make_tuple(required("code", &S::code), required("name", &S::name), optional("url", &S::url));
    }
};

// std::optional members are listed with optional(), the others with required(). A new member needs
// an entry here to take part in the JSON, while the defaulted operator== picks it up by itself.
// The license entry is a nested object with its own table above.
template <>
struct Record<WebSoundDto> {
    static constexpr std::string_view name = "WebSoundDto";
    static auto fields() {
        using S = WebSoundDto;
        return std::make_tuple(required("source", &S::source), required("id", &S::id), required("title", &S::title),
                               optional("duration", &S::duration), required("preview_url", &S::preview_url),
                               required("download_url", &S::download_url), required("page_url", &S::page_url),
                               optional("author", &S::author), required("license", &S::license),
                               optional("attribution", &S::attribution));
    }
};

template <>
struct Record<WebSearchPage> {
    static constexpr std::string_view name = "WebSearchPage";
    static auto fields() {
        using S = WebSearchPage;
        return std::make_tuple(required("results", &S::results), required("sources", &S::sources));
    }
};

// ---- requests ("kind" names the variant) ----

struct LinkDownload {
    std::string url;
    bool operator==(const LinkDownload&) const = default;
};
struct YoutubeDownload {
    std::string video_id;
    bool operator==(const YoutubeDownload&) const = default;
};
// Carries a title beside the url, unlike the link and youtube requests, which hold a single
// string.
struct FreesoundDownload {
    std::string url;  // the hit's download_url
    std::string title;
    bool operator==(const FreesoundDownload&) const = default;
};
struct MyinstantsDownload {
    std::string url;
    std::string title;
    bool operator==(const MyinstantsDownload&) const = default;
};
using WebDownloadRequest = std::variant<LinkDownload, YoutubeDownload, FreesoundDownload, MyinstantsDownload>;

struct YoutubePreview {
    std::string video_id;
    bool operator==(const YoutubePreview&) const = default;
};
struct FreesoundPreview {
    std::string url;  // the hit's preview_url
    bool operator==(const FreesoundPreview&) const = default;
};
struct MyinstantsPreview {
    std::string url;
    bool operator==(const MyinstantsPreview&) const = default;
};
using WebPreviewRequest = std::variant<YoutubePreview, FreesoundPreview, MyinstantsPreview>;

template <>
struct Record<LinkDownload> {
    static constexpr std::string_view name = "Link";
    static auto fields() { return std::make_tuple(required("url", &LinkDownload::url)); }
};
// Requests spell this key "videoId", while the two download results further down use "video_id";
// the spellings are part of the format and cannot be unified freely.
template <>
struct Record<YoutubeDownload> {
    static constexpr std::string_view name = "Youtube";
    static auto fields() { return std::make_tuple(required("videoId", &YoutubeDownload::video_id)); }
};
template <>
struct Record<FreesoundDownload> {
    static constexpr std::string_view name = "Freesound";
    static auto fields() {
        return std::make_tuple(required("url", &FreesoundDownload::url), required("title", &FreesoundDownload::title));
    }
};
template <>
struct Record<MyinstantsDownload> {
    static constexpr std::string_view name = "Myinstants";
    static auto fields() {
        return std::make_tuple(required("url", &MyinstantsDownload::url),
                               required("title", &MyinstantsDownload::title));
    }
};
// The tags stand in the order of the variant's alternatives: "link" is index 0, as LinkDownload
// is, and "myinstants" is index 3. Adding or moving an alternative means changing this list and
// its size in step.
template <>
struct Tagged<WebDownloadRequest> {
    static constexpr std::string_view name = "WebDownloadRequest";
    static constexpr std::array<std::string_view, 4> tags{"link", "youtube", "freesound", "myinstants"};
};

// Record<YoutubeDownload> has the same name, so this string alone does not tell a preview from a
// download.
template <>
struct Record<YoutubePreview> {
    static constexpr std::string_view name = "Youtube";
    static auto fields() { return std::make_tuple(required("videoId", &YoutubePreview::video_id)); }
};
template <>
struct Record<FreesoundPreview> {
    static constexpr std::string_view name = "Freesound";
    static auto fields() { return std::make_tuple(required("url", &FreesoundPreview::url)); }
};
template <>
struct Record<MyinstantsPreview> {
    static constexpr std::string_view name = "Myinstants";
    static auto fields() { return std::make_tuple(required("url", &MyinstantsPreview::url)); }
};
// Previews have no link form, so positions are one lower than in the download list: "youtube" is 0
// here and 1 there.
template <>
struct Tagged<WebPreviewRequest> {
    static constexpr std::string_view name = "WebPreviewRequest";
    static constexpr std::array<std::string_view, 3> tags{"youtube", "freesound", "myinstants"};
};

// ---- answers ----

// `source_key` is "youtube:", "freesound:", "myinstants:" or "url:" and the origin's identifier.
struct WebDownloadResult {
    std::string temp_path;
    std::string title;
    // The initialiser gives a default-built result a defined value, as a bare double would be
    // indeterminate. Unlike in a search hit, the duration is not optional here.
    double duration = 0;
    std::string source_key;
    std::optional<std::string> video_id;

    bool operator==(const WebDownloadResult&) const = default;
};

// Differs from WebDownloadResult in having no source_key and in requiring video_id.
struct YoutubeDownloadResult {
    std::string temp_path;
    std::string title;
    double duration = 0;
    std::string video_id;

    bool operator==(const YoutubeDownloadResult&) const = default;
};

struct YoutubeSearchHit {
    std::string video_id;
    std::string title;
    std::optional<double> duration;
    std::optional<std::string> channel;
    std::string url;
    std::string thumbnail_url;

    bool operator==(const YoutubeSearchHit&) const = default;
};

template <>
struct Record<WebDownloadResult> {
    static constexpr std::string_view name = "WebDownloadResult";
    static auto fields() {
        using S = WebDownloadResult;
        return std::make_tuple(required("temp_path", &S::temp_path), required("title", &S::title),
                               required("duration", &S::duration), required("source_key", &S::source_key),
                               optional("video_id", &S::video_id));
    }
};

// The order of these entries is the order of the keys in the answer, so moving one changes the
// text that is written.
template <>
struct Record<YoutubeDownloadResult> {
    static constexpr std::string_view name = "YoutubeDownloadResult";
    static auto fields() {
        using S = YoutubeDownloadResult;
        return std::make_tuple(required("temp_path", &S::temp_path), required("title", &S::title),
                               required("duration", &S::duration), required("video_id", &S::video_id));
    }
};

// Keys and member names differ here: video_id is "videoId" and thumbnail_url is "thumbnailUrl".
// Renaming a member leaves the JSON alone; editing a string does not.
template <>
struct Record<YoutubeSearchHit> {
    static constexpr std::string_view name = "YoutubeSearchHit";
    static auto fields() {
        using S = YoutubeSearchHit;
        return std::make_tuple(required("videoId", &S::video_id), required("title", &S::title),
                               optional("duration", &S::duration), optional("channel", &S::channel),
                               required("url", &S::url), required("thumbnailUrl", &S::thumbnail_url));
    }
};

// Readers: the service's answer body (one JSON value, whitespace around it), and the `request`
// argument of "web_download" and "web_preview_fetch".
inline Result<WebSearchPage> web_search_page_from_text(std::string_view body) {
    // The template argument picks the table: conversion starts at WebSearchPage and goes down
    // through WebSoundDto to WebLicense.
    return from_text<WebSearchPage>(body);
}
inline Result<WebDownloadRequest> web_download_request_arg(const json::Value& request) {
    // The argument is already parsed, so this starts from a json::Value and not from text.
    return from_value<WebDownloadRequest>(request);
}
inline Result<WebPreviewRequest> web_preview_request_arg(const json::Value& request) {
    return from_value<WebPreviewRequest>(request);
}

// Writers of the command answers (compact, declared key order).
inline std::string web_search_page_to_json(const WebSearchPage& p) { return to_text(p); }
inline std::string web_download_result_to_json(const WebDownloadResult& r) { return to_text(r); }
inline std::string youtube_download_result_to_json(const YoutubeDownloadResult& r) { return to_text(r); }
// The answer is a bare list with no record around it; its elements use Record<YoutubeSearchHit>.
inline std::string youtube_results_to_json(const std::vector<YoutubeSearchHit>& hits) { return to_text(hits); }

}  // namespace tsn::records
