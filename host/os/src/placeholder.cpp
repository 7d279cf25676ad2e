// Host OS services.
