"""A short tour of quilix."""

import quilix


def main() -> None:
    print(f"quilix {quilix.__version__}")
    errors = [name for name in quilix.__all__ if name.endswith("Error")]
    for name in errors:
        cls = getattr(quilix, name)
        print(f"  {name}: based on {cls.__base__.__name__}")


if __name__ == "__main__":
    main()
