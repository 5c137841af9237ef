/*
 * LabelSources asks LabelOf for each index. LabelOf returns -1 at once for non-field kinds and
 * otherwise tries three places in order: a non-empty static directly before the field in template
 * order, then the nearest text, radio or check control to its left on the same line, then a
 * non-empty static directly after it.
 */
#include "platform/ui/labels.h"

namespace ui {

namespace {

bool IsField(ControlKind k) {
    return k == ControlKind::Edit || k == ControlKind::ComboBox || k == ControlKind::ListView ||
           k == ControlKind::ProgressBar || k == ControlKind::TimePicker || k == ControlKind::IpAddress;
}

bool NamedStatic(const ControlTemplate& t) { return t.kind == ControlKind::Static && !t.text.empty(); }

// The text control on the left of the field on the same line, nearest first; -1: none.
int NearestOnTheLeft(const std::vector<ControlTemplate>& controls, const ControlTemplate& field) {
    int best = -1;
    for (size_t j = 0; j < controls.size(); ++j) {
        const ControlTemplate& o = controls[j];
        if (o.text.empty() ||
            (o.kind != ControlKind::Static && o.kind != ControlKind::RadioButton && o.kind != ControlKind::CheckBox))
            continue;
        const int middle = o.rect.y + o.rect.h / 2;
        const int gap = field.rect.x - (o.rect.x + o.rect.w);
        // Same line means the candidate's vertical middle falls within the field's height, and gap
        // runs from its right edge to the field's left edge: a label at x 10 with width 40 leaves
        // gap 5 to a field at x 55, and loses to one whose right edge is 52 (gap 3).
        if (middle < field.rect.y || middle > field.rect.y + field.rect.h || gap < 0) continue;
        if (best < 0 || gap < field.rect.x - (controls[best].rect.x + controls[best].rect.w))
            best = static_cast<int>(j);
    }
    return best;
}

int LabelOf(const std::vector<ControlTemplate>& controls, size_t i) {
    if (!IsField(controls[i].kind)) return -1;
    if (i > 0 && NamedStatic(controls[i - 1])) return static_cast<int>(i - 1);
    if (int left = NearestOnTheLeft(controls, controls[i]); left >= 0) return left;
    if (i + 1 < controls.size() && NamedStatic(controls[i + 1])) return static_cast<int>(i + 1);
    return -1;
}

}  // namespace

std::vector<int> LabelSources(const DialogTemplate& tpl) {
    std::vector<int> sources(tpl.controls.size(), -1);
    for (size_t i = 0; i < tpl.controls.size(); ++i) sources[i] = LabelOf(tpl.controls, i);
    return sources;
}

}  // namespace ui
