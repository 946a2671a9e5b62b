"""The maintainers' map, CONTRIBUTING.md, names every source file of the engine and of the
module."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_contributing_names_every_source_file():
    text = (ROOT / "CONTRIBUTING.md").read_text(encoding="utf-8")
    sources = [path.relative_to(ROOT) for folder in ("engine", "src/meshvolt/ohmweave")
               for path in (ROOT / folder).rglob("*") if path.suffix in (".cpp", ".hpp")]
    assert len(sources) > 100
    unnamed = [str(source) for source in sources
               if f"`{source.stem}.*`" not in text and f"`{source.name}`" not in text]
    assert unnamed == []
