"""Reader of the two tables every parameter generator works from.

  parameter_definitions   the fields of odometry::Parameters, their keys,
                          types, defaults and value names, the parameter sets
                          and the deprecated keys (format in its header)
  command_line_options    the options of CommandLineOptions (format in its header)

Both are read here and nowhere else; generators and checks import this module:

    sys.path.insert(0, <this folder>)
    import tables
    defs = tables.read_definitions(path)     # raises tables.TableError
    options = tables.read_options(path)      # raises tables.TableError

A TableError names the file and line. The reader checks the shape of each line
and what a single line can get wrong (a type name, a value that does not fit
its type, an enumerated default outside its value names); checks across lines
belong to the generators.
"""

import json
import os
import re
import shlex

DEFINITIONS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "parameter_definitions")
OPTIONS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "command_line_options")


class TableError(Exception):
    pass


# ------------------------------------------------------------ parameter definitions

SCALAR_TYPES = ("bool", "int32", "uint32", "float32", "float64", "string", "enum")
LIST_TYPES = ("list<float64>", "list<int32>", "list<string>")
FIELD_TYPES = SCALAR_TYPES + LIST_TYPES


class Field:
    def __init__(self, number, name, type_, default, section, line):
        self.number = number
        self.name = name
        self.type = type_
        self.default = default  # the text of the table
        self.section = section
        self.extra = []
        self.values = []
        self.sets = []
        self.range = None  # the text of range=, or None
        self.line = line

    @property
    def keys(self):
        return [self.name] + self.extra

    @property
    def is_list(self):
        return self.type in LIST_TYPES

    @property
    def element_type(self):
        return self.type[5:-1] if self.is_list else self.type


class Definitions:
    def __init__(self):
        self.fields = []
        self.sections = []  # (id, struct name, member name)
        self.sets = []  # (number, name, [(field number, value text)])
        self.deprecated = []  # (after field number, key)

    def member_path(self, field):
        """"odometry.name", "tracker.name" or "slam.name"."""
        member = next(s[2] for s in self.sections if s[0] == field.section)
        return member + "." + field.name


def scalar_value(type_, text, where):
    """The Python value of a scalar text of the given type (an enumerated value
    is its number); raises TableError when the text does not fit."""
    try:
        if type_ == "bool":
            if text in ("true", "false"):
                return text == "true"
        elif type_ in ("int32", "enum"):
            value = int(text)
            if -2**31 <= value < 2**31:
                return value
        elif type_ == "uint32":
            value = int(text)
            if 0 <= value < 2**32:
                return value
        elif type_ in ("float32", "float64"):
            return float(text)
        elif type_ == "string":
            return text
    except ValueError:
        pass
    raise TableError("%s: %r is not a %s value" % (where, text, type_))


def list_items(field, where):
    """The item texts of a list default "[a,b,...]"."""
    text = field.default
    if not (text.startswith("[") and text.endswith("]")):
        raise TableError(where + ": a list default is written [a,b,...]")
    inner = text[1:-1]
    items = [i.strip() for i in inner.split(",")] if inner.strip() else []
    if field.element_type == "string":
        items = [i.strip('"') for i in items]
    return items


def default_value(field, where=None):
    """The field's default as a Python value: bool, int, float, str or a list of
    them; an enumerated default is its value number."""
    where = where or "field %d (%s)" % (field.number, field.name)
    if field.is_list:
        return [scalar_value(field.element_type, i, where) for i in list_items(field, where)]
    value = scalar_value(field.type, field.default, where)
    if field.type == "enum" and not 0 <= value < len(field.values):
        raise TableError("%s: default %d is not a value number of %s" % (where, value, ",".join(field.values)))
    return value


def yaml_default(field):
    """The default as a YAML flow value that a configuration document could
    give for the field's key (an enumerated default by its value name)."""
    value = default_value(field)
    if field.type == "enum":
        return field.values[value]
    return json.dumps(value)


# Value rules (range=). A numeric field's range is "LO..HI" with either bound
# left out ("1..", "..1000"); the bounds are inclusive and a floating-point
# field with a range also refuses NaN. A string field's rule is either
# "cpu-list" (comma-separated CPU numbers) or the accepted texts separated by
# "|". Lists and enumerated fields take no range.
CPU_LIST = "cpu-list"


class ValueRule:
    def __init__(self, kind, low=None, high=None, texts=None):
        self.kind = kind  # "numeric", "cpu-list" or "texts"
        self.low = low
        self.high = high
        self.texts = texts or []

    def admits(self, value):
        if self.kind == "numeric":
            if value != value:  # NaN
                return False
            return (self.low is None or value >= self.low) and (self.high is None or value <= self.high)
        if self.kind == "texts":
            return value in self.texts
        return value == "" or all(p.strip().isdigit() for p in value.split(","))

    def describe(self):
        """The range as messages print it."""
        if self.kind == "numeric":
            def text(v):
                return repr(v) if isinstance(v, float) and v != int(v) else str(int(v))
            if self.low is not None and self.high is not None:
                return "[%s, %s]" % (text(self.low), text(self.high))
            if self.low is not None:
                return "at least %s" % text(self.low)
            return "at most %s" % text(self.high)
        if self.kind == "texts":
            return "one of " + ", ".join(self.texts)
        return "a comma-separated list of CPU numbers"


def value_rule(field, where=None):
    """The ValueRule of a field's range= text, or None; raises TableError."""
    where = where or "field %d (%s)" % (field.number, field.name)
    text = field.range
    if text is None:
        return None
    if field.is_list or field.type in ("enum", "bool"):
        raise TableError("%s: range= only for numeric and string fields" % where)
    if field.type == "string":
        if text == CPU_LIST:
            return ValueRule("cpu-list")
        texts = text.split("|")
        if not all(texts):
            raise TableError("%s: bad range %r" % (where, text))
        return ValueRule("texts", texts=texts)
    low_text, sep, high_text = text.partition("..")
    if not sep or (not low_text and not high_text):
        raise TableError("%s: a range is written LO..HI (one bound may be left out), got %r" % (where, text))
    bounds = []
    for bound in (low_text, high_text):
        bounds.append(scalar_value(field.type, bound, where) if bound else None)
    if bounds[0] is not None and bounds[1] is not None and bounds[0] > bounds[1]:
        raise TableError("%s: empty range %r" % (where, text))
    return ValueRule("numeric", bounds[0], bounds[1])


def read_definitions(path=DEFINITIONS_FILE):
    """Reads the parameter definitions. Raises TableError "<path>:<line>: ..."."""
    defs = Definitions()
    section = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            where = "%s:%d" % (path, lineno)
            lexer = shlex.shlex(raw, posix=True)
            lexer.whitespace_split = True
            lexer.commenters = "#"
            try:
                tokens = list(lexer)
            except ValueError as e:
                raise TableError("%s: %s" % (where, e))
            if not tokens:
                continue
            head = tokens[0]
            if head == "section":
                if len(tokens) != 4:
                    raise TableError(where + ": expected 'section <id> <struct> <member>'")
                section = tokens[1]
                defs.sections.append((tokens[1], tokens[2], tokens[3]))
            elif head == "set":
                if len(tokens) < 4 or tokens[3] != ":" or not tokens[1].isdigit():
                    raise TableError(where + ": expected 'set <number> <name> : <field>=<value> ...'")
                assignments = []
                for token in tokens[4:]:
                    field, sep, value = token.partition("=")
                    if not sep or not field.isdigit():
                        raise TableError(where + ": bad assignment %r" % token)
                    assignments.append((int(field), value))
                defs.sets.append((int(tokens[1]), tokens[2], assignments))
            elif head == "deprecated":
                if len(tokens) != 4 or tokens[1] != "after" or not tokens[2].isdigit():
                    raise TableError(where + ": expected 'deprecated after <field> <key>'")
                defs.deprecated.append((int(tokens[2]), tokens[3]))
            elif head.isdigit():
                if section is None:
                    raise TableError(where + ": field before the first section")
                if len(tokens) < 4:
                    raise TableError(where + ": expected '<number> <name> <type> <default> ...'")
                number, name, type_, default = int(head), tokens[1], tokens[2], tokens[3]
                if type_ not in FIELD_TYPES:
                    raise TableError(where + ": unknown type %r" % type_)
                field = Field(number, name, type_, default, section, lineno)
                for option in tokens[4:]:
                    key, sep, value = option.partition("=")
                    items = [v for v in value.split(",") if v] if sep else []
                    if key == "extra":
                        field.extra = items
                    elif key == "values":
                        field.values = items
                    elif key == "sets":
                        field.sets = items
                    elif key == "range":
                        field.range = value
                    else:
                        raise TableError(where + ": unknown option %r" % option)
                if field.values and type_ != "enum":
                    raise TableError(where + ": values= only for enumerated fields")
                default_value(field, where)
                if field.range is not None:
                    rule = value_rule(field, where)
                    if not rule.admits(default_value(field, where)):
                        raise TableError("%s: default %s is outside range=%s" % (where, field.default, field.range))
                defs.fields.append(field)
            else:
                raise TableError(where + ": cannot read %r" % raw.strip())
    return defs


# ------------------------------------------------------------ command-line options

OPTION_TYPES = ("bool", "int", "float", "double", "string", "list-int")
NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")


class Option:
    def __init__(self, line, cells):
        self.line = line
        self.name, self.alias, self.type, self.default, self.description = cells
        self.values = []
        if self.type.startswith("enum:"):
            self.values = self.type[len("enum:"):].split(",")
            self.type = "enum"

    @property
    def keys(self):
        return [self.name] + ([self.alias] if self.alias else [])

    def default_value(self):
        """The default as a Python value (an enumerated default is its index);
        raises ValueError when the text does not fit the type."""
        text = self.default
        if self.type == "bool":
            if text not in ("true", "false"):
                raise ValueError(text)
            return text == "true"
        if self.type == "int":
            return int(text)
        if self.type in ("float", "double"):
            return float(text)
        if self.type == "string":
            return text
        if self.type == "list-int":
            if not (text.startswith("{") and text.endswith("}")):
                raise ValueError(text)
            inner = text[1:-1].strip()
            return [int(v) for v in inner.split(",")] if inner else []
        if self.type == "enum":
            return self.values.index(text)
        raise ValueError(self.type)


def read_options(path=OPTIONS_FILE):
    """Reads the command-line options table. Raises TableError "<path>:<line>: ..."."""
    options = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            where = "%s:%d" % (path, number)
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            cells = [c.strip() for c in line.split("|")]
            if len(cells) != 5:
                raise TableError("%s: expected 5 cells separated by '|', got %d" % (where, len(cells)))
            option = Option(number, cells)
            if not NAME.match(option.name) or (option.alias and not NAME.match(option.alias)):
                raise TableError(where + ": bad option name or alias")
            if option.type != "enum" and option.type not in OPTION_TYPES:
                raise TableError("%s: unknown type %r" % (where, option.type))
            if option.type == "enum":
                if len(option.values) != 4 or option.values[0] != "NONE":
                    raise TableError(where + ": an enumerated option has four value names, the first NONE")
                for value in option.values:
                    if value != value.upper() or not NAME.match(value):
                        raise TableError("%s: value names are upper case: %r" % (where, value))
            try:
                option.default_value()
            except ValueError:
                raise TableError("%s: default %r does not fit type %s" % (where, option.default, option.type))
            options.append(option)
    keys = [k for o in options for k in o.keys]
    repeated = sorted({k for k in keys if keys.count(k) > 1})
    if repeated:
        raise TableError("%s: keys used twice: %s" % (path, ", ".join(repeated)))
    return options


# ------------------------------------------------------------ both

def known_names(defs, options):
    """Every name the generated key tables hold as a digest, once each: field
    keys, enumerated value names, set names and deprecated keys of the
    definitions; option names, aliases and value names of the options."""
    names = []
    for f in defs.fields:
        names += f.keys + f.values
    names += [s[1] for s in defs.sets]
    names += [k for _, k in defs.deprecated]
    for o in options:
        names += o.keys + o.values
    seen = set()
    return [n for n in names if not (n in seen or seen.add(n))]
