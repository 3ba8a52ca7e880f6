"""The page of a run (tools/sandbox --html) as a test reads it."""

import html.parser


class DomReader(html.parser.HTMLParser):
    """The elements of a page, as its file or Chromium's DOM of it holds them: tags with their
    attributes, the text of each element with an id, of each element of a class (with the id of
    the innermost element around it that has one), and all text."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
            "track", "wbr"}

    def __init__(self):
        super().__init__()
        self.tags, self.text, self.by_id, self.open_ids = [], [], {}, []
        self.by_class, self.open_classes = {}, []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append((tag, attrs))
        if tag in self.VOID:
            return
        self.open_ids.append(attrs.get("id"))
        if attrs.get("id"):
            self.by_id[attrs["id"]] = ""
        inside = next((i for i in reversed(self.open_ids) if i), None)
        opened = []
        for name in (attrs.get("class") or "").split():
            self.by_class.setdefault(name, []).append([inside, ""])
            opened.append(self.by_class[name][-1])
        self.open_classes.append(opened)

    def handle_endtag(self, tag):
        if tag not in self.VOID and self.open_ids:
            self.open_ids.pop()
            self.open_classes.pop()

    def handle_data(self, data):
        self.text.append(data)
        for ident in self.open_ids:
            if ident:
                self.by_id[ident] += data
        for opened in self.open_classes:
            for item in opened:
                item[1] += data

    def of_class(self, name, inside=None):
        return [text for ident, text in self.by_class.get(name, [])
                if inside is None or ident == inside]


def read_page(path):
    reader = DomReader()
    with open(path, encoding="utf-8") as f:
        reader.feed(f.read())
    return reader
