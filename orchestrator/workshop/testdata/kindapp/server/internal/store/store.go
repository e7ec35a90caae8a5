package store

// Store is where the app keeps its records.
type Store struct{}
