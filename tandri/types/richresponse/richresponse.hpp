// The in-memory model of an AI bot's rich response: a JSON document of sections, each a view
// model (layout) holding primitives (text, markdown, code, tables, LaTeX, cards, images, ...).
//
// Every polymorphic object is typed by its "__typename" (exact, case-sensitive name; the key
// itself matches regardless of case). Unknown type names are kept raw and render as "". A view
// model or primitive that fails to decode leaves its container empty instead of failing the
// response; only a malformed response, section or text entity fails the whole decoding.
#pragma once

#include "common/error.hpp"
#include "tandri/types/textkind.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandri::richresponse {

struct Primitive {
  virtual ~Primitive() = default;
  // The plain-text form.
  virtual std::string toString() const = 0;
};
using PrimitivePtr = std::shared_ptr<const Primitive>;

struct ViewModel {
  virtual ~ViewModel() = default;
  // In order; entries are null where a primitive could not be decoded.
  virtual std::vector<PrimitivePtr> GetPrimitives() const = 0;
  virtual std::string toString() const = 0;
};

struct TextEntityMetadata {
  virtual ~TextEntityMetadata() = default;
};

struct PrimitiveContainer {
  PrimitivePtr Value;  // null when it could not be decoded
};

struct ViewModelContainer {
  std::shared_ptr<const ViewModel> Model;  // null when it could not be decoded
};

struct RichResponse {
  std::string ResponseID;
  std::vector<ViewModelContainer> Sections;
};

[[nodiscard]] pv::Result<RichResponse> parseRichResponse(std::string_view json);

// Replaces every "{{name}}text{{/other}}" span by its text, left to right, shortest spans.
std::string cleanPlaceholders(std::string_view text);

// View models.

struct GenAISingleLayoutViewModel final : ViewModel {
  std::string TypeName;
  PrimitiveContainer Primitive;
  std::vector<PrimitivePtr> GetPrimitives() const override { return {Primitive.Value}; }
  std::string toString() const override;
};

struct MultiLayoutViewModel final : ViewModel {
  std::string TypeName;
  std::vector<PrimitiveContainer> Primitives;
  std::vector<PrimitivePtr> GetPrimitives() const override;
  std::string toString() const override;
};

struct UnknownViewModel final : ViewModel {
  std::string Raw;
  std::vector<PrimitivePtr> GetPrimitives() const override { return {}; }
  std::string toString() const override { return {}; }
};

// Text entities.

struct TextEntity {
  std::string Key;
  std::shared_ptr<const TextEntityMetadata> Metadata;
};

struct GenAISearchCitationItem final : TextEntityMetadata {
  std::string TypeName;
};
struct GenAIInlineLinkItem final : TextEntityMetadata {
  std::string TypeName, URL, DisplayName;
};
struct GenAIDeepLinkItem final : TextEntityMetadata {
  std::string TypeName, DeepLinkURL, Text;
};
struct GenAILatexItem final : TextEntityMetadata {
  std::string TypeName, LatexExpression;
};
struct UnknownTextEntityMetadata final : TextEntityMetadata {
  std::string Raw;
};

// Parts of primitives.

using CodeBlockType = TextKind<struct CodeBlockTypeTag>;
using DividerType = TextKind<struct DividerTypeTag>;
using ImagineType = TextKind<struct ImagineTypeTag>;
using ImagineStatus = TextKind<struct ImagineStatusTag>;

struct CodeBlock {
  std::string Content;
  CodeBlockType Type;
};

struct MediaItem {
  std::string URL, URLFallback;
  int64_t Width = 0, Height = 0;
  std::string MimeType;
};

struct GenAIMarkdownTextUXPrimitive;

// Primitives.

struct GenAICodeUXPrimitive final : Primitive {
  std::string TypeName, Language;
  std::vector<CodeBlock> CodeBlocks;
  std::string toString() const override;
};

struct GenAIMarkdownTextUXPrimitive final : Primitive {
  std::string TypeName, Text;
  std::vector<TextEntity> InlineEntities;
  std::string toString() const override { return cleanPlaceholders(Text); }
};

struct TableRow {
  std::vector<std::string> Cells;
  std::vector<GenAIMarkdownTextUXPrimitive> MarkdownCells;
  bool IsHeader = false;
  // The cells joined with " | ".
  std::string toString() const;
};

struct GenATableUXPrimitive final : Primitive {
  std::vector<std::optional<TableRow>> Rows;
  std::string toString() const override;
};

struct GenAILatexUXPrimitive final : Primitive {
  std::string TypeName, LatexExpression;
  struct {
    std::string LatexExpression;
  } Item;
  std::string toString() const override { return Item.LatexExpression.empty() ? LatexExpression : Item.LatexExpression; }
};

struct FOATextPrimitive final : Primitive {
  std::string Text;
  std::string toString() const override { return cleanPlaceholders(Text); }
};

struct GenAIMetadataTextPrimitive final : Primitive {
  std::string Text;
  std::string toString() const override { return Text; }
};

struct GenAIBotThinkingStatusPrimitive final : Primitive {
  std::string TypeName, Title;
  bool IsInProgress = false;
  std::string toString() const override { return Title; }
};

struct GenAIProductItemCardPrimitive final : Primitive {
  std::string TypeName, Title;
  std::string toString() const override { return Title; }
};

struct GenAITaskPrimitive final : Primitive {
  std::string TypeName, TaskID, Title, Subtitle, Status;
  std::string toString() const override { return Title; }
};

struct GenAIImagePrimitive final : Primitive {
  std::string TypeName;
  std::shared_ptr<const MediaItem> FullImage, PreviewImage;
  std::string toString() const override { return {}; }
};

struct GenAIReelPrimitive final : Primitive {
  std::string TypeName;
  std::string toString() const override { return {}; }
};

struct GenAIPostPrimitive final : Primitive {
  std::string TypeName;
  std::string toString() const override { return {}; }
};

struct GenAIImaginePrimitive final : Primitive {
  std::string TypeName;
  tandri::richresponse::ImagineType ImagineType;
  std::shared_ptr<const MediaItem> Media;
  struct {
    ImagineStatus Status;
    std::string UpdateText;
  } Status;
  std::string toString() const override { return {}; }
};

struct GenAISearchResultPrimitive final : Primitive {
  std::string toString() const override { return {}; }
};

struct FOABloksPrimitive final : Primitive {
  std::string TypeName, Type, Data, UUID;
  std::string toString() const override { return {}; }
};

struct GenAIDividerPrimitive final : Primitive {
  std::string TypeName;
  DividerType Type;
  std::string toString() const override { return {}; }
};

struct GenAISpacerPrimitive final : Primitive {
  std::string TypeName;
  int64_t Spacing = 0;
  std::string toString() const override { return {}; }
};

struct UnknownPrimitive final : Primitive {
  std::string Raw;
  std::string toString() const override { return {}; }
};

}  // namespace tandri::richresponse
